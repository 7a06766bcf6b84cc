/*
 * Checks the index that Relations builds over a graph: node order, producers by id, consumers,
 * inputs, the role of an input at its reader, and the pairing of scales with zero points. The
 * index can be built from a whole graph or grown node by node with Append, and both ways must
 * agree. It refers to the caller's nodes instead of copying them when built from a named graph, so
 * such a graph must outlive it. The last tests cover refusals and the reading of constant values
 * through the index.
 */
#include "virtual/relations.h"
#include "support/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::Tensor;
using Ids = std::vector<std::string>;

// The shape is one dimension of 1, rank 1, size 1. The type often plays no part, so the default is
// used even for scales.
Tensor T(const std::string& id, DataType type = DataType::Int8) { return Tensor{type, {{1}, 1, 1}, id}; }

template <typename... Ops>
ir::InternalGraph GraphOf(Ops&&... ops) {
  // The fold over the comma operator runs left to right, so the nodes stand in argument order.
  ir::InternalGraph g;
  (g.operators.emplace_back(std::forward<Ops>(ops)), ...);
  return g;
}

TEST(Relations, VarAndOutput) {
  const Relations rel(GraphOf(ir::Var{T("x")}, ir::OutputNode{{T("x")}}));
  EXPECT_EQ(rel.order, (Ids{"x", "GraphOutputs"}));
  EXPECT_EQ(rel.ops.size(), 2u);
  // An output node has no tensor of its own and is listed under the fixed id GraphOutputs. It
  // counts as a consumer of x but gets no role there, so the role table of x exists and is empty.
  EXPECT_EQ(rel.consumers.at("x"), Ids{"GraphOutputs"});
  EXPECT_EQ(rel.inputs.at("GraphOutputs"), Ids{"x"});
  EXPECT_TRUE(rel.roles.at("x").empty());
  // Asking for the consumers of an output node gives an empty list, not a failed lookup.
  EXPECT_TRUE(rel.ConsumersOf(ir::InternalOperator{ir::OutputNode{}}).empty());
  const Tensor out = rel.ops.at("GraphOutputs").Visit(GetTensor{});
  EXPECT_EQ(out.id, "GraphOutputs");
  EXPECT_EQ(out.shape.rank, 0);
}

TEST(Relations, RequantizeRegistersAttributesInItsOrder) {
  const ir::Requantize r{T("t", DataType::Int32), T("is", DataType::Float32), T("iz", DataType::Int32),
                         T("os", DataType::Float32), T("oz", DataType::Int32), T("r")};
  const ir::Requantize r2{T("t", DataType::Int32), T("is2"), T("iz2"), T("os2"), T("oz2"), T("r2")};
  const Relations rel(GraphOf(ir::Var{T("t")}, r, r2, ir::OutputNode{{T("r"), T("r2")}}));
  // The output pair is registered before the input pair, although the node lists them the other
  // way round.
  EXPECT_EQ(rel.inputs.at("r"), (Ids{"t", "os", "oz", "is", "iz"}));
  EXPECT_EQ(rel.roles.at("t").at("r"), "Input");
  EXPECT_EQ(rel.qtz_attr_ids.count("os"), 1u);
  EXPECT_EQ(rel.qtz_attr_ids.count("t"), 0u);
  // A pair is filed under the tensor it describes: the output pair under r, the input pair under
  // t. As two nodes read t, it collects one pair from each, in graph order.
  EXPECT_EQ(rel.qtz_attrs.at("r"), (std::vector<std::pair<std::string, std::string>>{{"os", "oz"}}));
  EXPECT_EQ(rel.qtz_attrs.at("t"),
            (std::vector<std::pair<std::string, std::string>>{{"is", "iz"}, {"is2", "iz2"}}));
  EXPECT_EQ(rel.ConsumersOf(ir::InternalOperator{ir::Var{T("t")}}), (Ids{"r", "r2"}));
  // Attribute tensors that no node produces are keyed in consumers only.
  EXPECT_EQ(rel.consumers.at("os"), Ids{"r"});
  EXPECT_EQ(rel.ops.count("os"), 0u);
  EXPECT_EQ(rel.roles.count("os"), 0u);
}

TEST(Relations, AddOfOneTensorTwiceKeepsTheFirstRole) {
  const Relations rel(GraphOf(ir::Var{T("t")}, ir::AddOp{T("t"), T("t"), T("a")}));
  // Both uses are kept in inputs and consumers, so a reader may appear twice. The role table has
  // one slot per reader, and the first entry, lhs, stays.
  EXPECT_EQ(rel.inputs.at("a"), (Ids{"t", "t"}));
  EXPECT_EQ(rel.consumers.at("t"), (Ids{"a", "a"}));
  EXPECT_EQ(rel.roles.at("t").at("a"), "lhs");
}

TEST(Relations, ConcatenateRolesArePositional) {
  // No node produces a, b or c, yet they get their roles, which come from the reading node.
  const Relations rel(GraphOf(ir::Concatenate{{T("a"), T("b"), T("c")}, 1, T("cat")}));
  EXPECT_EQ(rel.roles.at("a").at("cat"), "Input_0");
  EXPECT_EQ(rel.roles.at("b").at("cat"), "Input_1");
  EXPECT_EQ(rel.roles.at("c").at("cat"), "Input_2");
}

TEST(Relations, QuantizedMulIsRegisteredAsQuantizedAdd) {
  // Both node types have the same field names, so one generic lambda fills either and the two
  // indexes can be compared table by table.
  auto binary = [](auto op) {
    op.lhs = T("l");
    op.rhs = T("r");
    op.lhs_scale = T("ls");
    op.lhs_zero_point = T("lz");
    op.rhs_scale = T("rs");
    op.rhs_zero_point = T("rz");
    op.output_scale = T("os");
    op.output_zero_point = T("oz");
    op.output = T("o");
    return Relations(GraphOf(op));
  };
  const Relations add = binary(ir::QuantizedAdd{});
  const Relations mul = binary(ir::QuantizedMul{});
  // The operands come first, then the scale and zero point pairs of lhs, rhs and output.
  EXPECT_EQ(mul.inputs.at("o"), (Ids{"l", "r", "ls", "lz", "rs", "rz", "os", "oz"}));
  EXPECT_EQ(mul.inputs, add.inputs);
  EXPECT_EQ(mul.roles, add.roles);
  EXPECT_EQ(mul.qtz_attrs, add.qtz_attrs);
  EXPECT_EQ(mul.qtz_attr_ids, add.qtz_attr_ids);
}

TEST(Relations, DuplicateIdsAndByteWiseOrder) {
  const Relations rel(GraphOf(ir::Var{T("n9")}, ir::Var{T("n10")}, ir::ReLU{T("n9"), T("n9")}));
  // The order list keeps every occurrence of an id, while ops has one entry per id and the last
  // producer wins. Sorting compares characters, so n10 comes before n9 because '1' is less than
  // '9'.
  EXPECT_EQ(rel.order, (Ids{"n9", "n10", "n9"}));
  EXPECT_TRUE(rel.ops.at("n9").is<ir::ReLU>());
  EXPECT_EQ(rel.SortedOpIds(), (Ids{"n10", "n9"}));
}

TEST(Relations, AppendingNodeByNodeBuildsTheIndexOfTheWholeGraph) {
  // A use before the producer, a second producer of one id, a quantized
  // node with attributes and the output node.
  const ir::Requantize r{T("t", DataType::Int32), T("is"), T("iz"), T("os"), T("oz"), T("r")};
  const ir::InternalGraph g =
      GraphOf(ir::Var{T("t")}, ir::ReLU{T("later"), T("u")}, r, ir::Var{T("later")},
              ir::AddOp{T("u"), T("r"), T("a")}, ir::ReLU{T("a"), T("u")}, ir::Var{T("os")},
              ir::OutputNode{{T("a"), T("u")}});
  const Relations whole(g);
  Relations grown;
  // The appended nodes are the elements of g themselves, which is why their addresses can be
  // compared further down.
  for (const auto& node : g.operators) grown.Append(node);
  EXPECT_EQ(grown.order, whole.order);
  EXPECT_EQ(grown.consumers, whole.consumers);
  EXPECT_EQ(grown.inputs, whole.inputs);
  EXPECT_EQ(grown.roles, whole.roles);
  EXPECT_EQ(grown.qtz_attr_ids, whole.qtz_attr_ids);
  EXPECT_EQ(grown.qtz_attrs, whole.qtz_attrs);
  ASSERT_EQ(grown.SortedOpIds(), whole.SortedOpIds());
  // Equal addresses show that both indexes picked the same producer for each id, including u,
  // which has two.
  for (const auto& id : whole.SortedOpIds()) EXPECT_EQ(&grown.ops.at(id), &whole.ops.at(id)) << id;
  EXPECT_TRUE(grown.ops.at("u").is<ir::ReLU>());
  // Inputs of both producers of u add up under the one id, while ops keeps only the later node.
  EXPECT_EQ(grown.inputs.at("u"), (Ids{"later", "a"}));
}

TEST(Relations, CopiesAndMovesAnswerFromTheirOwnTables) {
  const ir::InternalGraph g = GraphOf(ir::Var{T("x")}, ir::ReLU{T("x"), T("r")}, ir::OutputNode{{T("r")}});
  const ir::InternalOperator later{ir::ReLU{T("r"), T("s")}};
  // The source is held by a pointer so that it can be destroyed while its copies are still in use.
  auto built = std::make_unique<Relations>(g);
  Relations copy(*built);
  Relations assigned;
  assigned = *built;
  Relations moved(std::move(*built));
  built.reset();  // the copies must not read the tables they came from
  // Only this copy is extended. The loop below checks that the assigned and the moved index did
  // not see the new node s.
  copy.Append(later);
  for (const Relations* rel : {&assigned, &moved}) {
    EXPECT_EQ(rel->consumers.at("r"), Ids{"GraphOutputs"});
    EXPECT_EQ(rel->ops.count("s"), 0u);
    EXPECT_EQ(rel->ops.size(), 3u);
  }
  EXPECT_EQ(copy.consumers.at("r"), (Ids{"GraphOutputs", "s"}));
  // The index points at the appended node and at the graph's own first node, so both must stay
  // alive as long as it is used.
  EXPECT_EQ(&copy.ops.at("s"), &later);
  EXPECT_EQ(&copy.ops.at("x"), &g.operators[0]);
  Relations move_assigned;
  move_assigned = std::move(copy);
  EXPECT_EQ(move_assigned.inputs.at("s"), Ids{"r"});
}

TEST(Relations, EmptyNodesAreRefused) {
  try {
    Relations rel(GraphOf(ir::InternalOperator{}));
    // Reached only if nothing was thrown; it records the failure and leaves the test.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Called operator() on an Empty Variant.");
  }
  const Relations rel(GraphOf());
  try {
    rel.ConsumersOf(ir::InternalOperator{});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tried to get the consumers of an empty variant");
  }
  // A node whose id was never registered fails the table lookup, unlike the output node above,
  // which gets an empty list.
  EXPECT_THROW(rel.ConsumersOf(ir::InternalOperator{ir::Var{T("unknown")}}), std::out_of_range);
}

TEST(Relations, GetConstantValue) {
  const Relations rel(GraphOf(ir::FloatVecConstant{{0.5f, 2.0f}, T("s", DataType::Float32)},
                               ir::Int32VecConstant{{-3}, T("z", DataType::Int32)},
                               ir::Int32VecConstant{{}, T("empty", DataType::Int32)}));
  // The constant is found by id alone: this T has type Int8 although the node is Float32. The
  // first element is returned, 0.5 out of two.
  EXPECT_EQ(GetConstantValue<ir::FloatVecConstant>(rel, T("s")), 0.5f);
  EXPECT_EQ(GetConstantValue<ir::Int32VecConstant>(rel, T("z")), -3);
  EXPECT_THROW(GetConstantValue<ir::Int32VecConstant>(rel, T("missing")), std::out_of_range);
  // A constant without values has no first element and is refused, with a different exception than
  // an unknown id.
  EXPECT_THROW(GetConstantValue<ir::Int32VecConstant>(rel, T("empty")), std::invalid_argument);
}

TEST(RelationsDeathTest, GetConstantValueOfAnotherKindFailsTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Relations rel(GraphOf(ir::Int32VecConstant{{1}, T("z", DataType::Int32)}));
  // The id exists but holds an Int32 constant, so the kind check fails instead of the lookup. The
  // parentheses are escaped because the text is matched as a regular expression.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { GetConstantValue<ir::FloatVecConstant>(rel, T("z")); }),
              ::testing::ContainsRegex("Check failed: rel.ops.at\\(t.id\\).is<MT>\\(\\) "));
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Tests the index that Relations builds over the nodes of a graph: the producer of each id, its
 * consumers, the role it plays for them and the quantization attributes tied to it. GraphOf makes
 * small graphs out of tensors from T1, and the tables are then compared id by id. Growing an index
 * with Append has to give the same tables as building it from the whole graph, and copies and
 * moves have to work without their source.
 */
#include "ir/relations.h"
#include "support/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::Tensor;
using Ids = std::vector<std::string>;

// The tables are keyed by tensor id, so the shape is fixed and the type matters only where a test
// names one.
Tensor T1(const std::string& id, DataType type = DataType::Int8) { return Tensor{type, {{1}, 1, 1}, id}; }

template <typename... Ops>
ir::InternalGraph GraphOf(Ops&&... ops) {
  // The fold over the comma runs from left to right, so nodes enter the graph in argument order,
  // which the checks of rel.order depend on.
  ir::InternalGraph g;
  (g.operators.emplace_back(std::forward<Ops>(ops)), ...);
  return g;
}

TEST(Relations, VarAndOutput) {
  const Relations rel(GraphOf(ir::Var{T1("x")}, ir::OutputNode{{T1("x")}}));
  // An output node produces no tensor of its own and is keyed under the fixed id GraphOutputs.
  EXPECT_EQ(rel.order, (Ids{"x", "GraphOutputs"}));
  EXPECT_EQ(rel.ops.size(), 2u);
  EXPECT_EQ(rel.consumers.at("x"), Ids{"GraphOutputs"});
  EXPECT_EQ(rel.inputs.at("GraphOutputs"), Ids{"x"});
  // Being read by the output node makes x a key in consumers but gives it no role. The entry in
  // roles exists and is empty.
  EXPECT_TRUE(rel.roles.at("x").empty());
  EXPECT_TRUE(rel.ConsumersOf(ir::InternalOperator{ir::OutputNode{}}).empty());
  const Tensor out = rel.ops.at("GraphOutputs").Visit(GetTensor{});
  EXPECT_EQ(out.id, "GraphOutputs");
  EXPECT_EQ(out.shape.rank, 0);
}

TEST(Relations, RequantizeRegistersAttributesInItsOrder) {
  const ir::Requantize r{T1("t", DataType::Int32), T1("is", DataType::Float32), T1("iz", DataType::Int32),
                         T1("os", DataType::Float32), T1("oz", DataType::Int32), T1("r")};
  // Reads the same t with other attribute ids, so that t collects one pair from each of its two
  // consumers.
  const ir::Requantize r2{T1("t", DataType::Int32), T1("is2"), T1("iz2"), T1("os2"), T1("oz2"), T1("r2")};
  const Relations rel(GraphOf(ir::Var{T1("t")}, r, r2, ir::OutputNode{{T1("r"), T1("r2")}}));
  // The node declares is and iz before os and oz, but the output pair is registered first.
  EXPECT_EQ(rel.inputs.at("r"), (Ids{"t", "os", "oz", "is", "iz"}));
  EXPECT_EQ(rel.roles.at("t").at("r"), "Input");
  EXPECT_EQ(rel.qtz_attr_ids.count("os"), 1u);
  EXPECT_EQ(rel.qtz_attr_ids.count("t"), 0u);
  // A pair is filed under the tensor it describes: os and oz under the result r, is and iz under
  // the input t.
  EXPECT_EQ(rel.qtz_attrs.at("r"), (std::vector<std::pair<std::string, std::string>>{{"os", "oz"}}));
  EXPECT_EQ(rel.qtz_attrs.at("t"),
            (std::vector<std::pair<std::string, std::string>>{{"is", "iz"}, {"is2", "iz2"}}));
  EXPECT_EQ(rel.ConsumersOf(ir::InternalOperator{ir::Var{T1("t")}}), (Ids{"r", "r2"}));
  // Attribute tensors that no node produces are keyed in consumers only.
  EXPECT_EQ(rel.consumers.at("os"), Ids{"r"});
  EXPECT_EQ(rel.ops.count("os"), 0u);
  EXPECT_EQ(rel.roles.count("os"), 0u);
}

TEST(Relations, AddOfOneTensorTwiceKeepsTheFirstRole) {
  const Relations rel(GraphOf(ir::Var{T1("t")}, ir::AddOp{T1("t"), T1("t"), T1("a")}));
  // Inputs and consumers keep one entry for each use, while roles has one slot for a tensor and
  // its consumer, so the second operand does not replace "lhs".
  EXPECT_EQ(rel.inputs.at("a"), (Ids{"t", "t"}));
  EXPECT_EQ(rel.consumers.at("t"), (Ids{"a", "a"}));
  EXPECT_EQ(rel.roles.at("t").at("a"), "lhs");
}

TEST(Relations, ConcatenateRolesArePositional) {
  // No node produces a, b or c, so roles are recorded for ids without a producer too. The suffix
  // is the position in the list, counted from 0.
  const Relations rel(GraphOf(ir::Concatenate{{T1("a"), T1("b"), T1("c")}, 1, T1("cat")}));
  EXPECT_EQ(rel.roles.at("a").at("cat"), "Input_0");
  EXPECT_EQ(rel.roles.at("b").at("cat"), "Input_1");
  EXPECT_EQ(rel.roles.at("c").at("cat"), "Input_2");
}

TEST(Relations, QuantizedMulIsRegisteredAsQuantizedAdd) {
  // Both types have members of these names, so one generic lambda fills either with the same ids
  // and the resulting tables can be compared whole.
  auto binary = [](auto op) {
    op.lhs = T1("l");
    op.rhs = T1("r");
    op.lhs_scale = T1("ls");
    op.lhs_zero_point = T1("lz");
    op.rhs_scale = T1("rs");
    op.rhs_zero_point = T1("rz");
    op.output_scale = T1("os");
    op.output_zero_point = T1("oz");
    op.output = T1("o");
    return Relations(GraphOf(op));
  };
  const Relations add = binary(ir::QuantizedAdd{});
  const Relations mul = binary(ir::QuantizedMul{});
  EXPECT_EQ(mul.inputs.at("o"), (Ids{"l", "r", "ls", "lz", "rs", "rz", "os", "oz"}));
  EXPECT_EQ(mul.inputs, add.inputs);
  EXPECT_EQ(mul.roles, add.roles);
  EXPECT_EQ(mul.qtz_attrs, add.qtz_attrs);
  EXPECT_EQ(mul.qtz_attr_ids, add.qtz_attr_ids);
}

TEST(Relations, DuplicateIdsAndByteWiseOrder) {
  const Relations rel(GraphOf(ir::Var{T1("n9")}, ir::Var{T1("n10")}, ir::ReLU{T1("n9"), T1("n9")}));
  // Both producers of n9 stay in order, but ops holds one node for an id and the later one, the
  // ReLU, wins.
  EXPECT_EQ(rel.order, (Ids{"n9", "n10", "n9"}));
  EXPECT_TRUE(rel.ops.at("n9").is<ir::ReLU>());
  // Ids sort as bytes: '1' comes before '9', so n10 precedes n9.
  EXPECT_EQ(rel.SortedOpIds(), (Ids{"n10", "n9"}));
}

TEST(Relations, AppendingNodeByNodeBuildsTheIndexOfTheWholeGraph) {
  // A use before the producer, a second producer of one id, a quantized
  // node with attributes and the output node.
  const ir::Requantize r{T1("t", DataType::Int32), T1("is"), T1("iz"), T1("os"), T1("oz"), T1("r")};
  const ir::InternalGraph g =
      GraphOf(ir::Var{T1("t")}, ir::ReLU{T1("later"), T1("u")}, r, ir::Var{T1("later")},
              ir::AddOp{T1("u"), T1("r"), T1("a")}, ir::ReLU{T1("a"), T1("u")}, ir::Var{T1("os")},
              ir::OutputNode{{T1("a"), T1("u")}});
  const Relations whole(g);
  Relations grown;
  // Iterating by reference matters, because the index keeps the address of an appended node. A
  // copy made for the loop would be gone after each step.
  for (const auto& node : g.operators) grown.Append(node);
  EXPECT_EQ(grown.order, whole.order);
  EXPECT_EQ(grown.consumers, whole.consumers);
  EXPECT_EQ(grown.inputs, whole.inputs);
  EXPECT_EQ(grown.roles, whole.roles);
  EXPECT_EQ(grown.qtz_attr_ids, whole.qtz_attr_ids);
  EXPECT_EQ(grown.qtz_attrs, whole.qtz_attrs);
  // An assertion, because the loop below looks up each of these ids in grown.
  ASSERT_EQ(grown.SortedOpIds(), whole.SortedOpIds());
  // Addresses are compared, not values: both indexes refer to the nodes inside g, which has to
  // outlive them.
  for (const auto& id : whole.SortedOpIds()) EXPECT_EQ(&grown.ops.at(id), &whole.ops.at(id)) << id;
  EXPECT_TRUE(grown.ops.at("u").is<ir::ReLU>());
  // Both producers of u add to its inputs, although ops keeps only the second.
  EXPECT_EQ(grown.inputs.at("u"), (Ids{"later", "a"}));
}

TEST(Relations, CopiesAndMovesAnswerFromTheirOwnTables) {
  const ir::InternalGraph g = GraphOf(ir::Var{T1("x")}, ir::ReLU{T1("x"), T1("r")}, ir::OutputNode{{T1("r")}});
  const ir::InternalOperator later{ir::ReLU{T1("r"), T1("s")}};
  // Held by pointer so that the original can be destroyed while its copies live on.
  auto built = std::make_unique<Relations>(g);
  Relations copy(*built);
  Relations assigned;
  assigned = *built;
  // The move comes after both copies, since it may leave the source empty.
  Relations moved(std::move(*built));
  built.reset();  // the copies must not read the tables they came from
  // Only copy grows. The other two must keep three nodes and know nothing of s.
  copy.Append(later);
  for (const Relations* rel : {&assigned, &moved}) {
    EXPECT_EQ(rel->consumers.at("r"), Ids{"GraphOutputs"});
    EXPECT_EQ(rel->ops.count("s"), 0u);
    EXPECT_EQ(rel->ops.size(), 3u);
  }
  EXPECT_EQ(copy.consumers.at("r"), (Ids{"GraphOutputs", "s"}));
  EXPECT_EQ(&copy.ops.at("s"), &later);
  EXPECT_EQ(&copy.ops.at("x"), &g.operators[0]);
  Relations move_assigned;
  move_assigned = std::move(copy);
  EXPECT_EQ(move_assigned.inputs.at("s"), Ids{"r"});
}

TEST(Relations, EmptyNodesAreRefused) {
  try {
    Relations rel(GraphOf(ir::InternalOperator{}));
    // Reached only if nothing was thrown. The explicit try is there because the message is checked
    // as well as the type.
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
  // An id the index has never seen is an error, whereas a known node without consumers gives an
  // empty list.
  EXPECT_THROW(rel.ConsumersOf(ir::InternalOperator{ir::Var{T1("unknown")}}), std::out_of_range);
}

TEST(Relations, GetConstantValue) {
  const Relations rel(GraphOf(ir::FloatVecConstant{{0.5f, 2.0f}, T1("s", DataType::Float32)},
                               ir::Int32VecConstant{{-3}, T1("z", DataType::Int32)},
                               ir::Int32VecConstant{{}, T1("empty", DataType::Int32)}));
  // The constant holds two values and the first is returned.
  EXPECT_EQ(GetConstantValue<ir::FloatVecConstant>(rel, T1("s")), 0.5f);
  EXPECT_EQ(GetConstantValue<ir::Int32VecConstant>(rel, T1("z")), -3);
  // The two failures differ in type: an unknown id fails the lookup, while a constant without data
  // has no first value to return.
  EXPECT_THROW(GetConstantValue<ir::Int32VecConstant>(rel, T1("missing")), std::out_of_range);
  EXPECT_THROW(GetConstantValue<ir::Int32VecConstant>(rel, T1("empty")), std::invalid_argument);
}

TEST(RelationsDeathTest, GetConstantValueOfAnotherKindFailsTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Relations rel(GraphOf(ir::Int32VecConstant{{1}, T1("z", DataType::Int32)}));
  // The check prints its condition as written in the source, so the template parameter MT appears
  // and not the requested type. The parentheses are escaped because the text is a regular
  // expression.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { GetConstantValue<ir::FloatVecConstant>(rel, T1("z")); }),
              ::testing::ContainsRegex("Check failed: rel.ops.at\\(t.id\\).is<MT>\\(\\) "));
}

}  // namespace
}  // namespace ruvo::compile

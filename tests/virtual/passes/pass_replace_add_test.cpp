/*
 * Checks that an addition of a constant, followed by a Requantize, is turned into a BiasAdd, and
 * that other additions are left as they are. Head supplies a computed tensor, a constant and a
 * second computed tensor. Each test appends its own tail through ModuleWith, so the choice of
 * right operand and of reader decides whether the pattern matches.
 */
#include "virtual/passes/pass_replace_add.h"

#include <gtest/gtest.h>

#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalOperator;
using testing::Ids;
using testing::NodeIds;
using testing::OnlyGraph;
using testing::OutputOf;
using testing::ScaleT;
using testing::T;
using testing::ZeroPointT;

ir::Tensor I32(const std::string& id) { return T(id, {1, 8, 4, 4}, DataType::Int32); }

// Just the input and output ids vary, so an expected node can be rebuilt with the new input name
// and compared as a whole.
InternalOperator Requantize(const std::string& in, const std::string& out) {
  return InternalOperator{
      ir::Requantize{I32(in), ScaleT("is"), ZeroPointT("iz"), ScaleT("os"), ZeroPointT("oz"), T(out)}};
}
InternalOperator Add(const std::string& rhs, const std::string& out) {
  return InternalOperator{ir::AddOp{I32("conv"), I32(rhs), I32(out)}};
}

std::vector<InternalOperator> Head() {
  return {InternalOperator{ir::Var{I32("conv")}},
          InternalOperator{ir::Int32VecConstant{std::vector<int32_t>(128, 7), I32("bias")}},
          InternalOperator{ir::Var{I32("other")}}};
}

ir::InternalModule ModuleWith(std::vector<InternalOperator> tail) {
  auto nodes = Head();
  nodes.insert(nodes.end(), tail.begin(), tail.end());
  return testing::ModuleOf(std::move(nodes));
}

TEST(ReplaceAdd, ConstantAddBeforeRequantizeBecomesBiasAdd) {
  ir::InternalModule mod = ModuleWith({Add("bias", "a"), Requantize("a", "r"), OutputOf({"r"})});
  // Copied before the quantization map is set, so "main" alone carries one. The loop below expects
  // both functions to be rewritten and both maps to be empty.
  mod.functions["second"] = mod.functions.at("main");
  mod.functions.at("main").qparams = {{"r", {{0.5f, 0}}}};
  const auto result = PassReplaceAdd(mod);
  for (const auto& [name, graph] : result.functions) {
    SCOPED_TRACE(name);
    // The new node takes the addition's place in the list under the id "a_replaced", and the
    // Requantize is rewired to it while its own output stays "r".
    EXPECT_EQ(NodeIds(graph), (Ids{"conv", "bias", "other", "a_replaced", "r", "GraphOutputs"}));
    EXPECT_EQ(graph.operators[3],
              InternalOperator{(ir::BiasAdd{I32("conv"), I32("bias"), I32("a_replaced")})});
    EXPECT_EQ(graph.operators[4], Requantize("a_replaced", "r"));
    EXPECT_TRUE(graph.qparams.empty());
  }
  // Nothing left to replace the second time.
  EXPECT_EQ(OnlyGraph(PassReplaceAdd(testing::ModuleOf(OnlyGraph(result).operators))).operators,
            OnlyGraph(result).operators);
}

TEST(ReplaceAdd, OtherAddsStayAdditions) {
  struct Case {
    const char* name;
    std::vector<InternalOperator> tail;
  };
  // Each row breaks one condition: the first has no Requantize, the second adds a Var instead of a
  // constant.
  const Case cases[] = {
      {"no requantize after it", {Add("bias", "a"), OutputOf({"a"})}},
      {"right operand computed", {Add("other", "a"), Requantize("a", "r"), OutputOf({"r"})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ir::InternalModule mod = ModuleWith(c.tail);
    EXPECT_EQ(OnlyGraph(PassReplaceAdd(mod)).operators, OnlyGraph(mod).operators);
  }
}

TEST(ReplaceAdd, AnAddReadElsewhereIsNotPreserved) {
  // "a" is also a model output, and the rewrite would leave no node producing that id. The pass
  // refuses the module instead of keeping the addition.
  const auto mod = ModuleWith({Add("bias", "a"), Requantize("a", "r"), OutputOf({"r", "a"})});
  EXPECT_EQ(testing::RefusalOf([&] { PassReplaceAdd(mod); }), "Nodes are not preserved");
}

}  // namespace
}  // namespace ruvo::compile

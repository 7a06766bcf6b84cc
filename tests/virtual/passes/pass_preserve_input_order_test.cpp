/*
 * Covers recording the order of model inputs before other passes run and restoring it afterwards,
 * plus attaching a quantization map. GetInputOrder reads the Var ids from an ir::Module, and
 * PassPreserveInputOrder later takes such a record and moves the matching Vars of an
 * InternalModule to the front. The record and the graph must name the same inputs, and a mismatch
 * in either direction is an error.
 */
#include "virtual/passes/pass_preserve_input_order.h"

#include <gtest/gtest.h>

#include "support/test_ir.h"
#include "virtual/passes/pass_attach_quantization_info.h"

namespace ruvo::compile {
namespace {

using testing::ReluNode;
using testing::VarNode;
using ir::InternalOperator;
using testing::Ids;
using testing::NodeIds;
using testing::OnlyGraph;
using testing::T;


TEST(InputOrder, RecordsVarsInNodeOrderPerFunction) {
  ir::Module mod;
  // "b" comes before "a" on purpose: a result sorted by name would fail.
  mod.functions["f"].operators = {ir::Operator{ir::Var{T("b")}}, ir::Operator{ir::ReLU{T("b"), T("r")}},
                                  ir::Operator{ir::Var{T("a")}}};
  // A function without Vars gets no entry at all, not an empty list.
  mod.functions["no_inputs"].operators = {ir::Operator{ir::OutputNode{}}};
  const InputOrder order = GetInputOrder(mod);
  EXPECT_EQ(order, (InputOrder{{"f", {"b", "a"}}}));
}

TEST(InputOrder, VarsComeBackToTheHead) {
  // Both Vars are out of place, and "b" even stands after its reader.
  ir::InternalModule mod = testing::ModuleOf(
      {ReluNode("b", "rb"), VarNode("a"), InternalOperator{}, ReluNode("a", "ra"), VarNode("b"),
       InternalOperator{ir::OutputNode{{T("ra"), T("rb")}}}});
  mod.functions.at("main").qparams = {{"a", {{0.5f, 1}}}};
  const auto result = PassPreserveInputOrder(mod, {{"main", {"b", "a"}}});
  const auto graph = OnlyGraph(result);
  ASSERT_EQ(graph.operators.size(), 6u);
  EXPECT_EQ(graph.operators[0], VarNode("b"));
  EXPECT_EQ(graph.operators[1], VarNode("a"));
  EXPECT_EQ(graph.operators[2], ReluNode("b", "rb"));
  // The empty node is neither dropped nor moved past its neighbours: the four nodes that are not
  // Vars keep their relative order.
  EXPECT_TRUE(graph.operators[3].empty());
  EXPECT_EQ(graph.operators[4], ReluNode("a", "ra"));
  EXPECT_TRUE(graph.operators[5].is<ir::OutputNode>());
  // The quantization map set above is not carried into the result.
  EXPECT_TRUE(graph.qparams.empty());
}

TEST(InputOrder, Refusals) {
  const auto mod = testing::ModuleOf({VarNode("a"), VarNode("b"), InternalOperator{ir::OutputNode{}}});
  EXPECT_THROW(PassPreserveInputOrder(mod, {{"other", {"a", "b"}}}), std::out_of_range);
  struct Case {
    Ids order;
    const char* want;
  };
  // The first row records an input that the graph lacks, the second omits one that it has.
  const Case cases[] = {
      {{"a", "b", "gone"}, "Model input gone of function main is produced by no node"},
      {{"b"}, "Model input a of function main is missing from the recorded input order"},
  };
  for (const auto& c : cases) {
    try {
      PassPreserveInputOrder(mod, {{"main", c.order}});
      // Reached when the pass returns without throwing, which would otherwise let the case succeed
      // silently.
      ADD_FAILURE() << c.want;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(AttachQuantizationInfo, ReplacesTheWholeMap) {
  ir::InternalModule mod = testing::ModuleOf({VarNode("a")});
  mod.functions.at("main").qparams = {{"old", {{0.5f, 1}}}};
  const ir::QuantizationMap given = {{"a", {{0.25f, 3}}}};
  EXPECT_EQ(OnlyGraph(PassAttachQuantizationInfo(mod, given)).qparams, given);

  // operator[] creates an empty second function, so the module no longer has the single function
  // that the pass requires.
  mod.functions["g"];
  EXPECT_EQ(testing::RefusalOf([&] { PassAttachQuantizationInfo(mod, given); }),
            "Check failed: mod.functions.size() == 1 (2 vs. 1)");
}

}  // namespace
}  // namespace ruvo::compile

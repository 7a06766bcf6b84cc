/*
 * Builds small graphs in memory and checks the passes that fold chains of requantize nodes, bypass
 * requantizes that change nothing, and prune nodes without readers. The graphs of the requantize
 * tests start with the same seven nodes, five scales, a zero point and the input x, so index 7 is
 * the first node a test adds itself. Results are compared as ordered id lists and as whole
 * operators, which makes the position of a node part of what is checked. The prune and
 * two-function tests build their modules without that prefix.
 */
#include "virtual/passes/pass_fold_quantize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_ir.h"
#include "virtual/passes/pass_prune_graph.h"
#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using testing::OutputOf;
using testing::ReluNode;
using ir::DataType;
using ir::InternalOperator;
using testing::Ids;
using testing::NodeIds;
using testing::OnlyGraph;
using testing::ScaleT;
using testing::T;
using testing::ZeroPointT;

// Both zero points are z0, so a node built here changes values only through its two scales.
InternalOperator Requantize(const std::string& in, const std::string& in_scale,
                            const std::string& out_scale, const std::string& out) {
  return InternalOperator{ir::Requantize{T(in), ScaleT(in_scale), ZeroPointT("z0"),
                                         ScaleT(out_scale), ZeroPointT("z0"), T(out)}};
}
InternalOperator Concat(const Ids& inputs, const std::string& out) {
  ir::Concatenate c{{}, 1, T(out)};
  for (const auto& id : inputs) c.inputs.push_back(T(id));
  return InternalOperator{c};
}

// Scales 0.5, 0.25, 0.125, 1.0 and 0.3, zero point 0, and a model input x.
std::vector<InternalOperator> Constants() {
  return {testing::Scale("s05", 0.5f),    testing::Scale("s025", 0.25f),
          testing::Scale("s0125", 0.125f), testing::Scale("s1", 1.0f),
          testing::Scale("s03", 0.3f),     testing::ZeroPoint("z0", 0),
          InternalOperator{ir::Var{T("x")}}};
}

// The constants go first because the nodes of a test read them, and because the tests index
// operators by position after them.
ir::InternalModule WithConstants(std::vector<InternalOperator> nodes) {
  auto all = Constants();
  all.insert(all.end(), nodes.begin(), nodes.end());
  return testing::ModuleOf(std::move(all));
}

// Must name the nodes of Constants() in the same order, as the id lists are compared in order.
// Constants that no node reads are listed too: the passes run on these graphs are expected to
// leave them in place.
const Ids kConstantIds = {"s05", "s025", "s0125", "s1", "s03", "z0", "x"};

Ids WithConstantIds(const Ids& ids) {
  Ids all = kConstantIds;
  all.insert(all.end(), ids.begin(), ids.end());
  return all;
}

// A folded chain takes its input and input scale from the first link and its output scale and id
// from the last. Here x -> a (0.5 to 0.25) and a -> b (0.25 to 0.125) become one node x -> b from
// 0.5 to 0.125. As the id b survives, the relu that reads it needs no change.
TEST(FoldQuantize, ChainsBecomeOneRequantize) {
  const auto two = WithConstants({Requantize("x", "s05", "s025", "a"),
                                  Requantize("a", "s025", "s0125", "b"), ReluNode("b", "c"),
                                  OutputOf({"c"})});
  const auto folded = OnlyGraph(PassFoldQuantize(two));
  EXPECT_EQ(NodeIds(folded), WithConstantIds({"b", "c", "GraphOutputs"}));
  EXPECT_EQ(folded.operators[7], Requantize("x", "s05", "s0125", "b"));
  EXPECT_TRUE(folded.qparams.empty());

  // With three links both inner tensors, a and b, disappear, and only the outer scales 0.5 and 1.0
  // remain.
  const auto three = WithConstants(
      {Requantize("x", "s05", "s025", "a"), Requantize("a", "s025", "s0125", "b"),
       Requantize("b", "s0125", "s1", "d"), OutputOf({"d"})});
  const auto folded3 = OnlyGraph(PassFoldQuantizeChains(three));
  EXPECT_EQ(NodeIds(folded3), WithConstantIds({"d", "GraphOutputs"}));
  EXPECT_EQ(folded3.operators[7], Requantize("x", "s05", "s1", "d"));
}

TEST(FoldQuantize, ASharedOutputEndsAChain) {
  // b feeds two nodes: it is the chain's last link, and c is a head of its own.
  const auto mod = WithConstants({Requantize("x", "s05", "s025", "a"),
                                  Requantize("a", "s025", "s0125", "b"), ReluNode("b", "r"),
                                  Requantize("b", "s0125", "s1", "c"), OutputOf({"r", "c"})});
  const auto folded = OnlyGraph(PassFoldQuantizeChains(mod));
  EXPECT_EQ(NodeIds(folded), WithConstantIds({"b", "r", "c", "GraphOutputs"}));
  EXPECT_EQ(folded.operators[7], Requantize("x", "s05", "s0125", "b"));
  // Index 9 follows the folded b at 7 and the relu at 8. c still reads b, since merging it into
  // the chain would take away the tensor the relu needs.
  EXPECT_EQ(folded.operators[9], Requantize("b", "s0125", "s1", "c"));
}

// a is written with scale 0.25 but read as if it had 0.3. Folding drops the inner scales, so the
// two must agree or the result would change; the refusal prints both values.
TEST(FoldQuantizeDeathTest, MismatchedLinks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto mod = WithConstants({Requantize("x", "s05", "s025", "a"),
                                  Requantize("a", "s03", "s0125", "b"), OutputOf({"b"})});
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassFoldQuantize(mod); }),
              ::testing::ContainsRegex("Check failed: out_scl == in_scl \\(0.25 vs. 0.3\\) Mismatch "
                                      "in scale value of requantize chain"));
}

// A requantize is bypassed when its input and output scales agree and its readers are
// concatenations only; the concatenation then reads the requantize's input directly.
TEST(PruneNopQuantize, BypassesNoOpsThatOnlyFeedConcatenations) {
  struct Case {
    const char* name;
    std::vector<InternalOperator> nodes;
    Ids want;
    InternalOperator concat_after;
  };
  const Case cases[] = {
      {"feeds a concat",
       {Requantize("x", "s05", "s05", "n"), Concat({"n", "x"}, "c"), OutputOf({"c"})},
       {"c", "GraphOutputs"},
       Concat({"x", "x"}, "c")},
      {"feeds a relu too",
       {Requantize("x", "s05", "s05", "n"), ReluNode("n", "r"), Concat({"n"}, "c"), OutputOf({"r", "c"})},
       {"n", "r", "c", "GraphOutputs"},
       Concat({"n"}, "c")},
      {"changes the scale",
       {Requantize("x", "s05", "s025", "n"), Concat({"n"}, "c"), OutputOf({"c"})},
       {"n", "c", "GraphOutputs"},
       Concat({"n"}, "c")},
      {"rewired one step only",
       {Requantize("x", "s05", "s05", "n1"), Requantize("n1", "s05", "s05", "n2"),
        Concat({"n2"}, "c"), OutputOf({"c"})},
       {"n1", "c", "GraphOutputs"},
       Concat({"n1"}, "c")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pruned = OnlyGraph(PassPruneNopQuantize(WithConstants(c.nodes)));
    EXPECT_EQ(NodeIds(pruned), WithConstantIds(c.want));
    // The output node is last in each case, which puts the concatenation just before it.
    EXPECT_EQ(pruned.operators[pruned.operators.size() - 2], c.concat_after);
  }
}

// dead2 has no reader and goes in either pass. dead1 is read by dead2, so the single sweep still
// counts a reader and keeps it, while the dead branch pass removes both.
TEST(PruneGraph, DropsNodesNobodyReadsInOneSweepOrDeadBranchesWhole) {
  const auto mod = testing::ModuleOf({InternalOperator{ir::Var{T("unused")}},
                                      InternalOperator{ir::Var{T("x")}}, ReluNode("x", "dead1"),
                                      ReluNode("dead1", "dead2"), ReluNode("x", "r"), OutputOf({"r"})});
  EXPECT_EQ(NodeIds(OnlyGraph(PassPruneGraph(mod))), (Ids{"x", "dead1", "r", "GraphOutputs"}));
  EXPECT_EQ(NodeIds(OnlyGraph(PassPruneDeadBranches(mod))), (Ids{"x", "r", "GraphOutputs"}));
}

TEST(FoldQuantize, EveryPassRefusesTwoFunctions) {
  ir::InternalModule two = testing::ModuleOf({OutputOf({})});
  // Indexing with a new key adds an empty second function, which is enough to trigger the refusal.
  two.functions["g"];
  for (const auto pass : {PassFoldQuantize, PassFoldQuantizeChains, PassPruneNopQuantize, PassPruneGraph}) {
    EXPECT_NE(testing::RefusalOf([&] { pass(two); }).find("Received more than 1 IR functions"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Runs the legacy cutter over small graphs and compares the node ids of the resulting subgraphs,
 * in order. Tiles are limited to 32 x 32, and the helper graphs are shaped to trigger one reason
 * for a cut each. A tensor that crosses a cut shows up twice, as the output of one piece and as an
 * input at the head of the next, which is why s, p and a repeat in the expected lists.
 */
#include "virtual/graph/cut_graph_legacy.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "cut_fixture.h"
#include "support/test_arch.h"
#include "virtual/graph/cut_graph.h"

namespace ruvo::compile {
namespace {

using testing::Ids;
using testing::IdsOf;
using testing::k3x3;
using testing::Limits32;
using testing::Pad;
using testing::TileGraph;

ir::InternalGraph SharedActivation() {
  TileGraph g;
  const auto s = g.Relu(g.Var("x", 8, 8), "s");
  return g.Finish({g.Relu(s, "u"), g.Relu(s, "v")});
}

ir::InternalGraph PoolBetweenConvolutions() {
  TileGraph g;
  const auto p = g.Pool(g.Act(g.Conv(g.Var("x", 32, 32), "c1", k3x3), "a1"), "p", 4);
  return g.Finish({g.Act(g.Conv(p, "c2", k3x3), "a2")});
}

ir::InternalGraph StridedInput() {
  TileGraph g;
  // 64 x 64 is 4096 pixels, four tiles of 32 x 32. A 3 x 3 kernel with stride 2 and padding 1
  // halves each side, so the activation has 1024.
  const auto a = g.Act(g.Conv(g.Var("x", 64, 64), "c", {3, 2, 1, Pad(1)}), "a");
  return g.Finish({g.Relu(a, "r")});
}

TEST(PassCutGraphLegacy, CutsAtForksShrinksAndLargeInputs) {
  struct Case {
    const char* name;
    ir::InternalGraph graph;
    std::vector<Ids> want;
  };
  const Case kCases[] = {
      // s reaches both outputs and has two readers.
      {"shared activation", SharedActivation(),
       {{"x", "s", "GraphOutputs"}, {"s", "u", "GraphOutputs"}, {"s", "v", "GraphOutputs"}}},
      // a1 is large and shrinks into p, so the next operator, p, is cut.
      {"pooling between convolutions", PoolBetweenConvolutions(),
       {{"x", "c1_w", "is", "iz", "c1", "bias", "a1", "p", "GraphOutputs"},
        {"p", "c2_w", "is", "iz", "c2", "bias", "a2", "GraphOutputs"}}},
      // The activation of a 4T input's strided convolution is below the input.
      {"large input", StridedInput(),
       {{"x", "c_w", "is", "iz", "c", "bias", "a", "GraphOutputs"}, {"a", "r", "GraphOutputs"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdsOf(PassCutGraphLegacy(c.graph, vyn::testing_arch::SmallArch(), Limits32())), c.want);
  }
}

TEST(PassCutGraphLegacy, AResidualForkStaysWhole) {
  TileGraph g;
  const auto a = g.Relu(g.Var("x", 8, 8), "a");
  // Here a has two readers, as s has in SharedActivation, but both paths meet again in res, so the
  // fork causes no cut.
  const auto graph = g.Finish({g.Residual(g.Relu(a, "b"), a, "res")});
  EXPECT_EQ(PassCutGraphLegacy(graph, vyn::testing_arch::SmallArch(), Limits32()).size(), 1u);
}

TEST(PassCutGraphLegacy, AModelInputThatIsAnOutputGetsItsOwnPiece) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  // No operator reads x, so a piece built around an operator would not carry it to the outputs.
  const auto graph = g.Finish({g.Relu(g.Var("y", 8, 8), "r"), x});
  EXPECT_EQ(IdsOf(PassCutGraphLegacy(graph, vyn::testing_arch::SmallArch(), Limits32())),
            (std::vector<Ids>{{"y", "r", "GraphOutputs"}, {"x", "GraphOutputs"}}));
}

TEST(PassCutGraphLegacy, RefusesAGraphWithoutItsOutputNodeLast) {
  ir::InternalGraph graph = SharedActivation();
  // Finish puts the output node last, so this removes exactly that node.
  graph.operators.pop_back();
  EXPECT_THROW(PassCutGraphLegacy(graph, vyn::testing_arch::SmallArch(), Limits32()), std::invalid_argument);
}

// Neither the region cutter nor the optimiser runs, so the merge list is not read.
TEST(SubgraphCutting, LegacyListComesBackUnchanged) {
  // The graph yields pieces 0 and 1 only. Applying the list would merge them or fail on piece 2,
  // so two separate pieces show that it was ignored.
  const CCfg options = Limits32("use_legacy_sg_cutting: true\nmanual_sg_merge_map: '0,1|1,2'");
  const SubgraphCompiler compiler(vyn::testing_arch::SmallArch(), options, {}, {}, {});
  EXPECT_EQ(IdsOf(SubgraphCutting(PoolBetweenConvolutions(), "main", vyn::testing_arch::SmallArch(), options,
                                  compiler)),
            (std::vector<Ids>{{"x", "c1_w", "is", "iz", "c1", "bias", "a1", "p", "GraphOutputs"},
                              {"p", "c2_w", "is", "iz", "c2", "bias", "a2", "GraphOutputs"}}));
}

}  // namespace
}  // namespace ruvo::compile

#include "virtual/graph/cut_graph.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "cut_fixture.h"
#include "support/test_arch.h"
#include "virtual/tiling/tile_size.h"

namespace ruvo::compile {
namespace {

using testing::Ids;
using testing::k3x3;
using testing::Limits32;
using testing::TileGraph;

std::vector<Ids> Cut(const ir::InternalGraph& g) {
  return testing::IdsOf(PassCutGraph(g, vyn::testing_arch::SmallArch(), Limits32()));
}

Ids OutputIds(const ir::InternalGraph& g) {
  Ids ids;
  for (const auto& t : g.operators.back().get<ir::OutputNode>()->outputs) ids.push_back(t.id);
  return ids;
}

// Var -> conv -> act -> f -> output, where f is built from the activation.
template <typename Tail>
ir::InternalGraph ConvActThen(int32_t h, int32_t w, Tail tail) {
  TileGraph g;
  const auto a = g.Act(g.Conv(g.Var("x", h, w), "c", k3x3), "a");
  return g.Finish({tail(g, a)});
}

TEST(PassCutGraph, RegionsCloseWhereATensorLeavesTheTile) {
  struct Case {
    const char* name;
    ir::InternalGraph graph;
    std::vector<Ids> want;
  };
  const Case kCases[] = {
      // The constants stand once, before their first reader; the region
      // closes after the pooling, read by the output alone.
      {"within the limits",
       ConvActThen(16, 16, [](TileGraph& g, const ir::Tensor& a) { return g.Pool(a, "p", 2); }),
       {{"x", "c_w", "is", "iz", "c", "bias", "a", "p", "GraphOutputs"}}},
      // The activation's reader is taller than a tile.
      {"upsampled output too tall",
       ConvActThen(16, 16, [](TileGraph& g, const ir::Tensor& a) { return g.Upsample(a, "u", 64, 16); }),
       {{"x", "c_w", "is", "iz", "c", "bias", "a", "GraphOutputs"}, {"a", "is", "iz", "u", "GraphOutputs"}}},
      // The activation's own output is wider than a tile.
      {"activation too wide",
       ConvActThen(8, 40, [](TileGraph& g, const ir::Tensor& a) { return g.Pool(a, "p", 2); }),
       {{"x", "c_w", "is", "iz", "c", "bias", "a", "GraphOutputs"}, {"a", "p", "GraphOutputs"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cut(c.graph), c.want);
  }
}

// The readers of a concatenation, and the activation of a convolution among
// them, move behind it and share its region whatever their node order.
TEST(PassCutGraph, ConcatenationKeepsItsReaders) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const auto k = g.Concat({g.Relu(x, "a"), g.Relu(x, "b")}, "k");
  const auto p = g.Pool(k, "p", 2);
  const auto act = g.Act(g.Conv(k, "c", k3x3), "act");
  const auto subgraphs = PassCutGraph(g.Finish({act, p}), vyn::testing_arch::SmallArch(), Limits32());
  ASSERT_EQ(subgraphs.size(), 3u);
  EXPECT_EQ(testing::NodeIds(subgraphs[0]), (Ids{"x", "a", "GraphOutputs"}));
  EXPECT_EQ(testing::NodeIds(subgraphs[1]), (Ids{"x", "b", "GraphOutputs"}));
  EXPECT_EQ(testing::NodeIds(subgraphs[2]), (Ids{"a", "b", "k", "p", "c_w", "is", "iz", "c", "bias", "act", "GraphOutputs"}));
  EXPECT_EQ(OutputIds(subgraphs[2]), (Ids{"act", "p"}));
}

// A concatenation of a concatenation and a later tensor: the later tensor is
// computed first, so the outer concatenation can follow the inner one.
TEST(PassCutGraph, ConcatenationReadBesideALaterTensorWaitsForIt) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const auto inner = g.Concat({g.Relu(x, "a"), g.Relu(x, "b")}, "k1");
  const auto outer = g.Concat({inner, g.Relu(x, "c")}, "k2");
  EXPECT_EQ(Cut(g.Finish({outer})), (std::vector<Ids>{{"x", "a", "GraphOutputs"},
                                                        {"x", "b", "GraphOutputs"},
                                                        {"x", "c", "GraphOutputs"},
                                                        {"a", "b", "c", "k1", "k2", "GraphOutputs"}}));
}

TEST(PassCutGraph, RefusesAConvolutionAfterConcatenationWithoutItsActivationAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const auto c = g.Conv(g.Concat({g.Relu(x, "a"), g.Relu(x, "b")}, "k"), "c", k3x3);
  const auto graph = g.Finish({g.Act(c, "act"), c});
  try {
    PassCutGraph(graph, vyn::testing_arch::SmallArch(), Limits32());
    ADD_FAILURE() << "a conv after a concat with two consumers was cut";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "conv after concat should have one and only one consumer, which is ActRegular or ActResidual"),
              std::string::npos)
        << e.what();
  }
}

TEST(PassCutGraph, OutputsInIdOrderAndModelInputsPassedThrough) {
  {
    SCOPED_TRACE("outputs b7, a3");
    TileGraph g;
    const auto b7 = g.Relu(g.Var("x", 8, 8), "b7");
    const auto subgraphs =
        PassCutGraph(g.Finish({b7, g.Relu(b7, "a3")}), vyn::testing_arch::SmallArch(), Limits32());
    ASSERT_EQ(subgraphs.size(), 1u);
    EXPECT_EQ(OutputIds(subgraphs[0]), (Ids{"a3", "b7"}));
  }
  {
    SCOPED_TRACE("an input read by the output alone comes last");
    TileGraph g;
    const auto x = g.Var("x", 8, 8);
    const auto r = g.Relu(g.Var("y", 8, 8), "r");
    EXPECT_EQ(Cut(g.Finish({r, x})), (std::vector<Ids>{{"y", "r", "GraphOutputs"}, {"x", "GraphOutputs"}}));
  }
  {
    // Nothing else would write that model output. The pass-through lists x
    // as its output, so the sort puts it before x's reader.
    SCOPED_TRACE("an input read by the output and by an operator");
    TileGraph g;
    const auto x = g.Var("x", 8, 8);
    EXPECT_EQ(Cut(g.Finish({g.Relu(x, "q"), x})),
              (std::vector<Ids>{{"x", "GraphOutputs"}, {"x", "q", "GraphOutputs"}}));
  }
}

TEST(PassCutGraph, AGraphOfAnInputAloneComesBackWhole) {
  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{TileGraph::Plane("x", 8, 8)});
  graph.operators.emplace_back(ir::OutputNode{{TileGraph::Plane("x", 8, 8)}});
  graph.qparams["x"] = {ir::QuantizationParameter{0.5f, 3}};
  graph.id_counter = 7;
  const auto subgraphs = PassCutGraph(graph, vyn::testing_arch::SmallArch(), Limits32());
  ASSERT_EQ(subgraphs.size(), 1u);
  EXPECT_EQ(subgraphs[0].operators, graph.operators);
  EXPECT_EQ(subgraphs[0].qparams, graph.qparams);
  EXPECT_EQ(subgraphs[0].id_counter, 7);
}

// Five 3x3 convolutions with their activations on 12 x 12: every tensor fits
// a tile, but with a bank of 64 pixels even a one-pixel output of four of
// them needs 9 x 9 input pixels.
ir::InternalGraph DeepChain(int32_t convolutions = 5) {
  TileGraph g;
  ir::Tensor t = g.Var("x", 12, 12);
  for (int32_t i = 1; i <= convolutions; ++i) {
    t = g.Act(g.Conv(t, "c" + std::to_string(i), k3x3), "a" + std::to_string(i));
  }
  return g.Finish({t});
}

Ids Piece(const std::string& in, int32_t i) {
  const std::string n = std::to_string(i);
  return {in, "c" + n + "_w", "is", "iz", "c" + n, "bias", "a" + n, "GraphOutputs"};
}

// The region cutter keeps the chain whole and the legacy cutter its last
// four pairs: each is cut after every activation, and what no tile size fits
// is refused by name rather than left to fail in the optimiser or the
// compile.
TEST(SubgraphCutting, SplitsWhatNoTileSizeFits) {
  const vyn::Arch arch = vyn::testing_arch::SmallArch({}, 64);
  const std::vector<Ids> pairs{Piece("x", 1), Piece("a1", 2), Piece("a2", 3), Piece("a3", 4), Piece("a4", 5)};
  ASSERT_EQ(PassCutGraph(DeepChain(), arch, Limits32()).size(), 1u);
  EXPECT_EQ(testing::IdsOf(SplitUntileable(PassCutGraph(DeepChain(), arch, Limits32()), arch, Limits32())), pairs);
  const CCfg legacy = Limits32("use_legacy_sg_cutting: true");
  const SubgraphCompiler legacy_compiler(arch, legacy, {}, {}, {});
  EXPECT_EQ(testing::IdsOf(SubgraphCutting(DeepChain(), "main", arch, legacy, legacy_compiler)), pairs);

  // The optimiser merges the pairs back as far as they tile.
  const SubgraphCompiler compiler(arch, Limits32(), {}, {}, {});
  const auto merged = SubgraphCutting(DeepChain(), "main", arch, Limits32(), compiler);
  EXPECT_LT(merged.size(), pairs.size());
  EXPECT_GT(merged.size(), 1u);
  for (const auto& subgraph : merged) {
    EXPECT_TRUE(GetTileSize(Relations(subgraph), arch, Limits32()).has_value()) << testing::NodeIds(subgraph).size();
  }

  // A 3x3 convolution alone needs nine input pixels for one output pixel.
  try {
    SplitUntileable({DeepChain(1)}, vyn::testing_arch::SmallArch({}, 8), Limits32());
    ADD_FAILURE() << "a convolution beyond the bank was cut";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot satisfy tile constraints for c1, a1: one pixel of a1 needs 3x3 pixels of x, 9 pixels "
                 "where an accumulator bank holds 8");
  }
}

TEST(PassCutGraph, RefusesAGraphWithoutItsOutputNodeLast) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  ir::InternalGraph graph = g.Finish({g.Relu(x, "r")});
  std::swap(graph.operators.back(), graph.operators.front());
  EXPECT_THROW(PassCutGraph(graph, vyn::testing_arch::SmallArch(), Limits32()), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::compile

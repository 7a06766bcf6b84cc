/*
 * Checks the rules that decide whether a subgraph may be compiled as one piece, and the
 * measurements behind them. Overlap scoring compares the input pixels read by the tiles with those
 * of the plane, and the structural rules look at how concatenations and residuals are connected.
 * Further tests cover path queries, comparison by ids, parameter ranges, tile counts and transfer
 * size. Small graph builders take a flag that switches between a refused and an accepted shape, so
 * a pair of checks differs in one connection.
 */
#include "virtual/graph/subgraph_compiler.h"

#include <gtest/gtest.h>

#include <memory>

#include "cut_fixture.h"
#include "support/test_arch.h"
#include "support/test_ir.h"
#include "support/tile_graphs.h"
#include "support/virtual_code_builders.h"
#include "virtual/graph/param_range.h"
#include "virtual/graph/subgraph_diagnostics.h"
#include "virtual/graph/subgraph_validity.h"

namespace ruvo::compile {
namespace {

using testing::GraphOf;
using testing::k3x3;
using testing::TileGraph;

CCfg Options(const std::string& text = "max_tile_height: 1000\nmax_tile_width: 1000") {
  return CCfg::FromString(text).value();
}

// Both banks of `area`, so the area limit is `area` whatever the options.
SubgraphCompiler CompilerWithLimits(int32_t height, int32_t width, int32_t area) {
  // Starting from the small architecture and overwriting its tile and bank limits leaves these
  // three numbers in charge, because the default options allow tiles of 1000 x 1000.
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.max_tile_height = height;
  arch.max_tile_width = width;
  arch.data_mem_bank_size = area;
  arch.acc_mem_bank_size = area;
  return SubgraphCompiler(arch, Options(), {}, {}, {});
}

// Rebuilt for each call; the padding keeps the output at 16 x 16, so border tiles read one row or
// column less than inner ones.
ir::InternalGraph PaddedConv16() {
  TileGraph g;
  return g.Finish({g.Conv(g.Var("x", 16, 16), "y", k3x3)});
}

// The 3x3 convolution on 16 x 16 in tiles of 2 x 2 reads 30 x 30 input
// pixels (3 + 6 x 4 + 3 per side), in tiles of 4 x 4 reads 22 x 22.
TEST(SubgraphCompiler, ScoresTheInputPixelsOfTheTiles) {
  struct Case {
    int32_t height, width, area;
    double factor;
    uint64_t absolute;
    bool valid;
  };
  // A 3x3 kernel needs one extra pixel on each side, so a limit of 4 leaves output tiles of 2 and
  // a limit of 6 tiles of 4. With tiles of 4 a side reads 5 + 6 + 6 + 5 = 22 pixels, giving 484 /
  // 256, about 1.89, which passes; 900 / 256, about 3.52, does not. Division by 256 is exact in
  // binary, so comparing doubles for equality is sound.
  const Case kCases[] = {{4, 4, 16, 900.0 / 256, 900, false}, {6, 6, 36, 484.0 / 256, 484, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.height);
    const auto compiler = CompilerWithLimits(c.height, c.width, c.area);
    EXPECT_EQ(compiler.CalculateOverlapFactor(PaddedConv16()), c.factor);
    EXPECT_EQ(compiler.CalculateAbsoluteOverlap(PaddedConv16()), c.absolute);
    EXPECT_EQ(compiler.ValidateSubgraph(PaddedConv16()), c.valid);
    EXPECT_EQ(ValidateSubgraphOverlapLimit(compiler, PaddedConv16()), c.valid);
  }
}

// No input pixels: no factor rather than 0 / 0.
TEST(SubgraphCompiler, NoFactorWithoutInputPixels) {
  // The graph holds a constant and no Var, so there is no input plane to divide by.
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Int32VecConstant{{1}, testing::T("c", {1, 8, 4, 4}, ir::DataType::Int32)});
  g.operators.emplace_back(ir::OutputNode{{testing::T("c", {1, 8, 4, 4}, ir::DataType::Int32)}});
  const auto compiler = CompilerWithLimits(6, 6, 36);
  EXPECT_FALSE(compiler.CalculateOverlapFactor(g).has_value());
  EXPECT_FALSE(compiler.CalculateAbsoluteOverlap(g).has_value());
  // A missing factor counts as a refusal, not as zero overlap.
  EXPECT_FALSE(ValidateSubgraphOverlapLimit(compiler, g));
}

// With one_input both branches start at x, which is the shared Var the concatenation rule refuses;
// otherwise they start at x and y.
ir::InternalGraph ConcatOfTwoBranches(bool one_input) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const auto y = one_input ? x : g.Var("y", 8, 8);
  return g.Finish({g.Concat({g.Relu(x, "a"), g.Relu(y, "b")}, "k")});
}

// The concatenation k has two readers. With two_outputs both results leave the subgraph; otherwise
// a residual joins them again and a single tensor leaves.
ir::InternalGraph ConcatReadTwice(bool two_outputs) {
  TileGraph g;
  const auto k = g.Concat({g.Var("x", 8, 8), g.Var("y", 8, 8)}, "k");
  const auto r1 = g.Relu(k, "r1");
  const auto r2 = g.Relu(k, "r2");
  return two_outputs ? g.Finish({r1, r2}) : g.Finish({g.Residual(r1, r2, "sum")});
}

// Two further activations stand between the residual and the concatenation, so the rule has to
// look past the direct producer to find it.
ir::InternalGraph ResidualThenConcat(bool concat) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const auto far = g.Relu(g.Relu(g.Residual(g.Relu(x, "a"), x, "res"), "r1"), "r2");
  return g.Finish({concat ? g.Concat({far, g.Var("y", 8, 8)}, "k") : far});
}

TEST(SubgraphValidity, ConcatenationAndResidualRules) {
  EXPECT_FALSE(ValidateConcatWithCommonVar(Relations(ConcatOfTwoBranches(true))));
  EXPECT_TRUE(ValidateConcatWithCommonVar(Relations(ConcatOfTwoBranches(false))));
  EXPECT_FALSE(ValidateSubgraphMultipleCatOutputs(Relations(ConcatReadTwice(true))));
  EXPECT_TRUE(ValidateSubgraphMultipleCatOutputs(Relations(ConcatReadTwice(false))));
  EXPECT_FALSE(ValidateSubgraphActResIntoConcat(Relations(ResidualThenConcat(true))));
  EXPECT_TRUE(ValidateSubgraphActResIntoConcat(Relations(ResidualThenConcat(false))));
  // The rules come before the tile limits.
  EXPECT_FALSE(CompilerWithLimits(32, 32, 1024).ValidateSubgraph(ConcatOfTwoBranches(true)));
}

TEST(SubgraphValidity, PathsAndTheTensorsFeedingAKind) {
  const Relations rel(ConcatReadTwice(true));
  EXPECT_TRUE(HasPath(rel, "x", "r2"));
  EXPECT_FALSE(HasPath(rel, "r1", "r2"));
  // A tensor does not reach itself without an edge, so start and end being equal is not enough.
  EXPECT_FALSE(HasPath(rel, "x", "x"));
  EXPECT_EQ(GetOutputsToNode<ir::OutputNode>(rel, "k"), (std::set<std::string>{"r1", "r2"}));
  // The starting tensor is itself part of the answer when the wanted kind reads it directly; r1
  // and r2 above are found further down from k.
  EXPECT_EQ(GetOutputsToNode<ir::Concatenate>(rel, "x"), (std::set<std::string>{"x"}));
  EXPECT_TRUE(GetOutputsToNode<ir::Concatenate>(rel, "k").empty());
  EXPECT_THROW(HasPath(rel, "ghost", "x"), std::out_of_range);
}

TEST(CompareSubgraphs, ComparesIdsOnly) {
  using testing::OutputOf;
  using testing::ReluNode;
  using testing::VarNode;
  const auto relu = GraphOf({VarNode("x"), ReluNode("x", "y"), OutputOf({"y"})});
  const auto add = GraphOf({VarNode("x"), testing::AddNode("x", "x", "y"), OutputOf({"y"})});
  // Replacing the ReLU by an addition goes unnoticed because the tensor ids agree. The refused
  // graphs differ in a node's output id, in the output list and in the number of nodes.
  EXPECT_TRUE(CompareSubgraphs(relu, add));
  EXPECT_FALSE(CompareSubgraphs(relu, GraphOf({VarNode("x"), ReluNode("x", "z"), OutputOf({"y"})})));
  EXPECT_FALSE(CompareSubgraphs(relu, GraphOf({VarNode("x"), ReluNode("x", "y"), OutputOf({"y", "x"})})));
  EXPECT_FALSE(CompareSubgraphs(relu, GraphOf({VarNode("x"), OutputOf({"y"})})));
}

TEST(FindParamOffsets, FromTheSmallestStartToTheLargestEnd) {
  using testing::OutputOf;
  using testing::ReluNode;
  using testing::VarNode;
  SubGraphParameters params;
  // The records cover 100 to 120 for c, 120 to 128 for u and 300 to 310 for a. Lookup goes by the
  // id a node writes, which is why plain ReLU nodes can stand in for the layers here.
  params.conv_params["c"].offset = 100;
  params.conv_params["c"].data.resize(20);
  params.act_reg_params["a"].offset = 300;
  params.act_reg_params["a"].data.resize(10);
  params.upsampling_params["u"].offset = 120;
  params.upsampling_params["u"].data.resize(8);
  const std::map<std::string, SubGraphParameters> by_function{{"main", params}};
  // Records apart: the summed lengths would end at 130.
  EXPECT_EQ(FindParamOffsets(GraphOf({VarNode("x"), ReluNode("x", "c"), ReluNode("c", "a"), OutputOf({"a"})}),
                             by_function),
            ParamRange(100, 310));
  // Back to back, both forms agree.
  EXPECT_EQ(FindParamOffsets(GraphOf({VarNode("x"), ReluNode("x", "c"), ReluNode("c", "u"), OutputOf({"u"})}),
                             by_function),
            ParamRange(100, 128));
  // A Var named like a layer does not count.
  EXPECT_EQ(FindParamOffsets(GraphOf({VarNode("c"), ReluNode("c", "r"), OutputOf({"r"})}), by_function),
            ParamRange(-1, -1));
  // Without a matching record both ends are -1, which is distinct from an empty range at offset 0.
  EXPECT_EQ(FindParamOffsets(GraphOf({}), by_function), ParamRange(-1, -1));
}

TEST(GetNumTilesOfTensor, CoversThePlane) {
  const auto options = Options("max_tile_height: 16\nmax_tile_width: 32");
  // Height 30 takes two tiles of 16 and width 100 takes four of 32, partial tiles included, so 2 x
  // 4 = 8. A shape without the two plane dimensions at the end of four throws.
  EXPECT_EQ(GetNumTilesOfTensor(testing::T("t", {1, 8, 30, 100}), options, vyn::testing_arch::SmallArch()), 8);
  EXPECT_THROW(GetNumTilesOfTensor(testing::T("t", {30, 100}), options, vyn::testing_arch::SmallArch()),
               std::out_of_range);
}

TEST(SubgraphCompiler, CountsTheBytesMoved) {
  instructions::CodeEmitter<instructions::VirtualInstruction> code(std::make_shared<instructions::IdGen>());
  instructions::LoadWeight weights;
  weights.id = testing::Id(0, 1);
  weights.count = 5;
  instructions::LoadTile load;
  load.id = testing::Id(0, 2);
  load.h = 2;
  load.w = 3;
  load.d = 4;
  instructions::StoreTile store;
  store.id = testing::Id(0, 3);
  store.h = 2;
  store.w = 2;
  instructions::Convolution conv;
  conv.id = testing::Id(0, 4);
  // Spelling out the type of the first element fixes the element type of the list; the braced ones
  // then convert to it.
  for (const instructions::VirtualInstruction& i :
       {instructions::VirtualInstruction{weights}, {load}, {store}, {conv}}) {
    code.insertAt(i, code.end());
  }
  // 5 + 2 x 3 x 4 + 2 x 2 x 32 lanes.
  EXPECT_EQ(CompilerWithLimits(32, 32, 1024).CalculateMemoryTransferSize(code), (std::pair<int64_t, int64_t>(4, 157)));
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks which part of every node on the way to an output is needed for one tile of that output,
 * from single-pixel lookups up to the tiling of whole outputs. The tests build small graphs, wrap
 * them in Relations and mostly go through TileOf, which collects the path to the output before
 * asking for tiles. Records come back in node order, so with one input and one operator the input
 * is at index 0. Tile takes its corners as x, y, x, y with both ends included, while graph shapes
 * and tile sizes put the height first.
 */
#include "virtual/tiling/tile_dependencies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "support/refusal.h"
#include "support/test_graphs.h"
#include "support/tile_graphs.h"
#include "virtual/tiling/dependent_tile.h"

namespace ruvo::compile {
namespace {

using testing::ConvParams;
using testing::Pad;
using testing::TileGraph;

// GetPathNodes adds to the set it is handed, so each call starts with fresh ones and two queries
// never share nodes.
std::set<std::string> PathOf(const Relations& rel, const std::string& output) {
  std::set<std::string> path, visited;
  GetPathNodes(output, rel, path, visited);
  return path;
}

std::vector<Dependencies> TileOf(const Relations& rel, const std::string& output, const Tile& tile,
                                 bool inputs_only = false) {
  return CalculateTileDependency(rel, output, PathOf(rel, output), tile, inputs_only);
}

template <typename Printable>
std::string Text(const Printable& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Kernel 3 with stride 1 and padding 1 keeps the 16 x 16 size, so coordinates of c and x both run
// from 0 to 15.
ir::InternalGraph PaddedConv() {
  TileGraph g;
  const auto x = g.Var("x", 16, 16);
  return g.Finish({g.Conv(x, "c", {3, 1, 1, Pad(1)})});
}

TEST(TileDependencies, PaddedConvolutionClipsAndPads) {
  struct Case {
    Tile out;
    Tile full_itile;
    Tile itile;
    int32_t top, left, right, bottom;
  };
  // Per axis, output 0..7 needs input -1..8; clipping leaves 0..8 and a padding of 1 before it.
  // Output 8..15 needs 7..16, keeps 7..15 and gets the padding after it. full_itile holds the
  // range before clipping.
  const Case kCases[] = {
      {Tile(0, 0, 7, 7), Tile(-1, -1, 8, 8), Tile(0, 0, 8, 8), 1, 1, 0, 0},
      {Tile(8, 8, 15, 15), Tile(7, 7, 16, 16), Tile(7, 7, 15, 15), 0, 0, 1, 1},
  };
  const Relations rel(PaddedConv());
  for (const auto& c : kCases) {
    SCOPED_TRACE(Text(c.out));
    const auto deps = TileOf(rel, "c", c.out);
    ASSERT_EQ(deps.size(), 2u);
    const Dependencies& x = deps[0];
    const Dependencies& conv = deps[1];
    EXPECT_EQ(conv.otile, c.out);
    EXPECT_EQ(conv.full_itile, c.full_itile);
    EXPECT_EQ(conv.itile, c.itile);
    EXPECT_EQ(conv.pad_top, c.top);
    EXPECT_EQ(conv.pad_left, c.left);
    EXPECT_EQ(conv.pad_right, c.right);
    EXPECT_EQ(conv.pad_bottom, c.bottom);
    EXPECT_TRUE(conv.consumer_tiles.empty());  // its one reader is the output node
    EXPECT_TRUE(x.op.is<ir::Var>());
    // An input computes nothing, so its three tiles are the same: the clipped area that the
    // convolution reads.
    EXPECT_EQ(x.itile, c.itile);
    EXPECT_EQ(x.otile, c.itile);
    EXPECT_EQ(x.full_itile, c.itile);
    EXPECT_EQ(x.consumer_tiles, (std::map<std::string, Tile>{{"c", c.itile}}));
  }
}

TEST(TileDependencies, RecordsPrintNodeAndTiles) {
  const Relations rel(PaddedConv());
  EXPECT_EQ(Text(TileOf(rel, "c", Tile(8, 8, 15, 15))[1]),
            "Dependencies{c, itile=Tile[(7,7), (15,15)], otile=Tile[(8,8), (15,15)]}");
  // Printing asks the operator for its name, and a default-made record holds none. Comparing
  // what() pins the message, where EXPECT_THROW would check the type alone.
  try {
    Text(Dependencies{});
    FAIL() << "printed a record without an operator";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Called operator() on an Empty Variant.");
  }
}

TEST(DependentTile, TransposedConvolutionReadsFromBothCorners) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const auto graph = g.Finish({g.TransConv(x, "t", {3, 2, 1, Pad(1)}, 15, 15)});
  const auto& op = *testing::Find<ir::QuantizedTransConv2d>(graph, "t");
  // Input pixel i writes outputs 2i - 1 to 2i + 1 on each axis. Output 0 is therefore reached from
  // input 0 alone, and output 5 from inputs 2 and 3.
  EXPECT_EQ(DependentTile(op, 0, 0), Tile(0, 0, 0, 0));
  EXPECT_EQ(DependentTile(op, 5, 5), Tile(2, 2, 3, 3));
}

// A kernel narrower than the stride leaves every odd output pixel without an
// input pixel: a tile of odd pixels alone reads the pixel before it, whose
// tap lands one before the tile.
TEST(TileDependencies, TransposedConvolutionTileWithoutInputReadsThePixelBefore) {
  TileGraph g;
  const auto x = g.Var("x", 8, 8);
  const Relations rel(g.Finish({g.TransConv(x, "t", {1, 2, 1, Pad(0)}, 15, 15)}));
  struct Case {
    Tile out;
    Tile itile;
    int32_t top, left;
  };
  // Input i writes output 2i alone. The padding is the tile's start minus the place where its
  // first input pixel lands: for start 3 that is input 2 at output 4, giving -1, and for the
  // single row 13 it is input 6 at output 12, giving 1.
  const Case kCases[] = {
      {Tile(0, 0, 1, 1), Tile(0, 0, 0, 0), 0, 0},
      {Tile(2, 4, 3, 5), Tile(1, 2, 1, 2), 0, 0},
      {Tile(3, 3, 5, 5), Tile(2, 2, 2, 2), -1, -1},
      {Tile(1, 0, 1, 0), Tile(0, 0, 0, 0), 0, 1},
      {Tile(14, 13, 14, 13), Tile(7, 6, 7, 6), 1, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Text(c.out));
    const Dependencies t = TileOf(rel, "t", c.out)[1];
    EXPECT_EQ(t.itile, c.itile);
    EXPECT_EQ(t.pad_top, c.top);
    EXPECT_EQ(t.pad_left, c.left);
    EXPECT_EQ(t.pad_right, 0);
  }
}

TEST(TileDependencies, ConvolutionPartInsidePaddingThrows) {
  TileGraph g;
  const auto x = g.Var("x", 4, 4);
  const Relations rel(g.Finish({g.Conv(x, "c", {1, 1, 1, Pad(2)})}));  // 8 x 8 from 4 x 4
  // With padding 2, output o reads input o - 2. Output 1..2 asks for -1..0 and keeps 0, while
  // column 7 asks for column 5 of an input that ends at 3, so clipping leaves nothing to read.
  EXPECT_EQ(TileOf(rel, "c", Tile(1, 1, 2, 2))[1].itile, Tile(0, 0, 0, 0));
  EXPECT_THROW(TileOf(rel, "c", Tile(7, 0, 7, 7)), std::logic_error);
}

TEST(UpsamplingSourceTile, RowsFollowTheCoordinateMode) {
  struct Case {
    const char* mode;
    int32_t out_h;
    int32_t row;
    int32_t low, high;
  };
  // For row 4 of 8 over 4 input rows, half_pixel gives 4.5 / 2 - 0.5 = 1.75 and align_corners 4 x
  // 3 / 7 = 1.71, both between rows 1 and 2; asymmetric gives exactly 2. For row 7 the upper
  // neighbour is held at the last row, 3.
  const Case kCases[] = {
      {"half_pixel", 8, 4, 1, 2},    {"align_corners", 8, 4, 1, 2}, {"asymmetric", 8, 4, 2, 2},
      {"half_pixel", 8, 7, 3, 3},    {"align_corners", 8, 7, 3, 3}, {"asymmetric", 8, 7, 3, 3},
      {"align_corners", 1, 0, 0, 0},  // one output row sits on the first input row
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " row " + std::to_string(c.row));
    TileGraph g;
    const auto x = g.Var("x", 4, 4);
    const auto graph = g.Finish({g.Upsample(x, "u", c.out_h, 8, c.mode)});
    const Tile src = UpsamplingSourceTile(*testing::Find<ir::Upsampling>(graph, "u"),
                                          Tile(0, c.row, 0, c.row));
    EXPECT_EQ(src.start_y, c.low);
    EXPECT_EQ(src.end_y, c.high);
  }
}

TEST(GetDependencies, TilesRowsFirstKeyedByColumn) {
  TileGraph g;
  const auto x = g.Var("x", 20, 30);
  const auto flat = testing::T("flat", {4, 8});
  // No operator produces flat, so a Var for it is inserted. It goes to the front because the
  // output node has to stay last.
  const auto graph = [&] {
    auto gr = g.Finish({g.Relu(x, "y"), flat});
    gr.operators.insert(gr.operators.begin(), ir::InternalOperator{ir::Var{flat}});
    return gr;
  }();
  const Relations rel(graph);
  const auto all = GetDependencies(rel, {{"y", {8, 16}}, {"flat", {8, 16}}}, false);
  ASSERT_EQ(all.size(), 1u);  // no entry for the rank-2 output
  std::vector<Tile> tiles;
  // Tiles are 8 rows by 16 columns and come out ordered by start column first, so the three tiles
  // of columns 0..15 precede those of 16..29. The outer tiles are cut at row 19 and column 29.
  for (const auto& [tile, deps] : all.at("y")) {
    tiles.push_back(tile);
    EXPECT_EQ(deps.back().otile, tile);
  }
  EXPECT_EQ(tiles, (std::vector<Tile>{Tile(0, 0, 15, 7), Tile(0, 8, 15, 15), Tile(0, 16, 15, 19),
                                      Tile(16, 0, 29, 7), Tile(16, 8, 29, 15),
                                      Tile(16, 16, 29, 19)}));
}

TEST(GetDependencies, InputsOnlyKeepsTheVarRecordsInNodeOrder) {
  TileGraph g;
  // b is created before a, so node order and name order differ and the index checks below can tell
  // them apart.
  const auto b = g.Var("b", 16, 16);
  const auto a = g.Var("a", 16, 16);
  const auto c = g.Conv(a, "c", {3, 1, 1, Pad(1)});
  const Relations rel(g.Finish({g.Residual(c, b, "r")}));
  const auto all = GetDependencies(rel, {{"r", {16, 16}}}, true);
  const auto& deps = all.at("r").at(Tile(0, 0, 15, 15));
  ASSERT_EQ(deps.size(), 2u);
  EXPECT_EQ(deps[0].op.get<ir::Var>()->output.id, "b");
  EXPECT_EQ(deps[1].op.get<ir::Var>()->output.id, "a");
  // Without the filter the path counts b, a, c and r.
  EXPECT_EQ(GetDependencies(rel, {{"r", {16, 16}}}, false).at("r").begin()->second.size(), 4u);
}

TEST(GetDependencies, MissingTileSizeThrows) {
  const Relations rel(PaddedConv());
  // Sizes are looked up by output name. The graph's output is c, so an entry for its input x does
  // not help.
  EXPECT_THROW(GetDependencies(rel, {{"x", {8, 8}}}, false), std::out_of_range);
}

TEST(GetDependencies, TileSideBelowOneAndMissingOutputNodeAreInternalErrors) {
  const Relations rel(PaddedConv());
  // The other side stays at a valid 8, so the message has to name the side that is wrong.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                GetDependencies(rel, {{"c", {0, 8}}}, false);
              }),
              ::testing::HasSubstr("tile height"));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                GetDependencies(rel, {{"c", {8, 0}}}, false);
              }),
              ::testing::HasSubstr("tile width"));
  auto graph = PaddedConv();
  // Finish places the output node last, so this removes it and nothing else.
  graph.operators.pop_back();
  const Relations headless(graph);
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                GetDependencies(headless, {{"c", {8, 8}}}, false);
              }),
              ::testing::HasSubstr("'output_node' Must be non NULL"));
}

}  // namespace
}  // namespace ruvo::compile

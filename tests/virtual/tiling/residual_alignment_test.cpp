#include "virtual/tiling/residual_alignment.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/tile_graphs.h"
#include "virtual/tiling/tile_dependencies.h"

namespace ruvo::compile {
namespace {

using testing::ConvParams;
using testing::Pad;
using testing::TileGraph;
using Offsets = std::map<std::string, int32_t>;

using testing::k3x3;
const ConvParams k1x1{1, 1, 1, Pad(0)};
const ConvParams k5x5{5, 1, 1, Pad(2)};

// The records of one output tile by node name.
std::map<std::string, Dependencies> RecordsOf(const ir::InternalGraph& graph, const std::string& output,
                                              const Tile& tile) {
  const Relations rel(graph);
  std::set<std::string> path, visited;
  GetPathNodes(output, rel, path, visited);
  std::map<std::string, Dependencies> by_name;
  for (auto& d : CalculateTileDependency(rel, output, path, tile, false)) {
    by_name[d.op.Visit(GetTensor{}).id] = d;
  }
  return by_name;
}

const Tile kLowerRight(8, 8, 15, 15);
const Tile kUpperLeft(0, 0, 7, 7);

TEST(ResidualAlignment, DirectBranchOffsetIntoTheFanOut) {
  TileGraph g;
  const auto n = g.Var("N", 16, 16);
  const auto c = g.Conv(n, "c", k3x3);
  const auto graph = g.Finish({g.Residual(c, n, "R")});
  auto deps = RecordsOf(graph, "R", kLowerRight);
  EXPECT_EQ(deps.at("N").otile, Tile(7, 7, 15, 15));
  EXPECT_EQ(deps.at("c").otile, kLowerRight);  // already reads all of N
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"c", 0}, {"N", 10}}));
  EXPECT_TRUE(deps.at("c").residual_offsets.empty());
  deps = RecordsOf(graph, "R", kUpperLeft);
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"c", 0}, {"N", 0}}));
}

TEST(ResidualAlignment, NarrowBranchIsRealignedOntoTheProducedTile) {
  TileGraph g;
  const auto n = g.Var("N", 16, 16);
  const auto c = g.Conv(n, "c", k3x3);
  const auto d = g.Conv(n, "d", k1x1);
  const auto graph = g.Finish({g.Residual(c, d, "R")});
  auto deps = RecordsOf(graph, "R", kLowerRight);
  const Dependencies& rec = deps.at("d");
  EXPECT_EQ(rec.itile, Tile(7, 7, 15, 15));
  EXPECT_EQ(rec.otile, Tile(7, 7, 15, 15));
  EXPECT_EQ(rec.full_itile, kLowerRight);  // kept, as are the right and bottom pads
  EXPECT_EQ(rec.pad_left, 0);
  EXPECT_EQ(rec.pad_top, 0);
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"c", 0}, {"d", 10}}));
  deps = RecordsOf(graph, "R", kUpperLeft);
  EXPECT_EQ(deps.at("d").otile, Tile(0, 0, 8, 8));  // reads c's extra column and row too
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"c", 0}, {"d", 0}}));
}

// Branches that meet in no ActResidual are still put on the produced tile;
// a constant that two convolutions read is no fan-out.
TEST(ResidualAlignment, FanOutWithoutJoinChangesRecordsOnly) {
  TileGraph g;
  const auto n = g.Var("N", 16, 16);
  const auto c = g.Conv(n, "c", k3x3);
  const auto d = g.Conv(n, "d", k1x1);
  const auto cat = g.Concat({c, d}, "cat");
  const auto m = g.Var("M", 16, 16);
  const auto m2 = g.Var("M2", 16, 16);
  const auto graph = g.Finish({cat, g.Residual(m, m2, "R")});
  const auto deps = RecordsOf(graph, "cat", kLowerRight);
  EXPECT_EQ(deps.at("d").otile, Tile(7, 7, 15, 15));
  EXPECT_EQ(deps.at("cat").otile, kLowerRight);
  for (const auto& [name, d] : deps) EXPECT_TRUE(d.residual_offsets.empty()) << name;
  EXPECT_EQ(RecordsOf(graph, "R", kLowerRight).at("R").residual_offsets, (Offsets{{"M", 0}, {"M2", 0}}));
}

// Sized for its last reader only, the upsampling would produce rows 8 to 15
// and c would lose a row; the union of both readers is produced instead.
TEST(ResidualAlignment, UpsamplingProducesWhatEveryReaderNeeds) {
  TileGraph g;
  const auto up = g.Upsample(g.Var("x", 8, 8), "U", 16, 16);
  const auto c = g.Conv(up, "c", k3x3);
  const auto d = g.Conv(up, "d", k1x1);
  const auto graph = g.Finish({g.Residual(c, d, "R")});
  const auto deps = RecordsOf(graph, "R", kLowerRight);
  const Dependencies& u = deps.at("U");
  EXPECT_EQ(u.otile, Tile(7, 7, 15, 15));
  EXPECT_EQ(u.itile, Tile(3, 3, 7, 7));  // rows 3.5 to 7.5, the last kept inside
  EXPECT_EQ(u.consumer_tiles,
            (std::map<std::string, Tile>{{"c", Tile(7, 7, 15, 15)}, {"d", kLowerRight}}));
  EXPECT_EQ(deps.at("c").otile, kLowerRight);
  EXPECT_EQ(deps.at("d").otile, Tile(7, 7, 15, 15));
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"c", 0}, {"d", 10}}));
}

// Each join gets the offsets of its own branches: R1's are not lost to R2.
// Convolutions whose accumulators a join reads keep the join's tile.
TEST(ResidualAlignment, SeveralJoinsFromOneFanOut) {
  TileGraph g;
  const auto n = g.Var("N", 16, 16);
  const auto c = g.Conv(n, "c", k3x3);
  const auto r1 = g.Residual(c, n, "R1");
  const auto d = g.Conv(n, "d", k5x5);
  const auto r2 = g.Residual(d, n, "R2");
  const auto deps = RecordsOf(g.Finish({g.Concat({r1, r2}, "cat")}), "cat", kLowerRight);
  EXPECT_EQ(deps.at("N").otile, Tile(6, 6, 15, 15));
  EXPECT_EQ(deps.at("c").itile, Tile(7, 7, 15, 15));
  EXPECT_EQ(deps.at("c").otile, kLowerRight);
  EXPECT_EQ(deps.at("R1").residual_offsets, (Offsets{{"c", 0}, {"N", 22}}));
  EXPECT_EQ(deps.at("R2").residual_offsets, (Offsets{{"d", 0}, {"N", 22}}));
}

// Stride 2: the re-aligned convolution starts one output earlier, on the
// stride's phase inside the produced tile.
TEST(ResidualAlignment, StridedBranchKeepsItsPhase) {
  TileGraph g;
  const auto n = g.Var("N", 16, 16);
  const auto c = g.Conv(n, "c", {3, 2, 1, Pad(1)});
  const auto d = g.Conv(n, "d", {1, 2, 1, Pad(0)});
  const auto graph = g.Finish({g.Residual(c, d, "R")});
  const auto deps = RecordsOf(graph, "R", Tile(4, 4, 7, 7));
  const Dependencies& rec = deps.at("d");
  EXPECT_EQ(rec.itile, Tile(7, 7, 15, 15));
  EXPECT_EQ(rec.otile, Tile(3, 3, 7, 7));
  EXPECT_EQ(rec.pad_left, 1);
  EXPECT_EQ(rec.pad_top, 1);
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"c", 0}, {"d", 6}}));
}

// A transposed convolution doubles the plane: put on its input's tile, it
// would produce the wrong pixels, and its act and readers with it.
TEST(ResidualAlignment, TransposedBranchKeepsItsRecord) {
  TileGraph g;
  const auto n = g.Var("N", 8, 8);
  const auto t = g.Act(g.TransConv(n, "T", {2, 2, 1, Pad(0)}, 16, 16), "A");
  const auto u = g.Upsample(n, "U", 16, 16, "align_corners");
  const auto deps = RecordsOf(g.Finish({g.Residual(u, t, "R")}), "R", kLowerRight);
  EXPECT_EQ(deps.at("N").otile, Tile(3, 3, 7, 7));  // the upsampling reads one more
  EXPECT_EQ(deps.at("T").itile, Tile(4, 4, 7, 7));
  EXPECT_EQ(deps.at("T").otile, kLowerRight);
  EXPECT_EQ(deps.at("A").otile, kLowerRight);
  EXPECT_EQ(deps.at("R").residual_offsets, (Offsets{{"U", 0}, {"A", 0}}));
}

bool Covers(const Tile& outer, const Tile& inner) {
  return outer.start_x <= inner.start_x && outer.start_y <= inner.start_y &&
         inner.end_x <= outer.end_x && inner.end_y <= outer.end_y;
}

struct Block {
  const char* name;
  bool upsampled;  // the fan-out an Upsampling of an 8 x 8 input, else a 16 x 16 Var
  std::vector<ConvParams> a;
  std::vector<ConvParams> b;
};

ir::Tensor Branch(TileGraph& g, ir::Tensor t, const std::vector<ConvParams>& convs, const std::string& name) {
  for (size_t i = 0; i < convs.size(); ++i) t = g.Conv(t, name + std::to_string(i), convs[i]);
  return t;
}

// Whatever the branch shapes and the tile size: every node produces what its
// readers read, and each ActResidual finds its data inside what its inputs
// produce.
TEST(ResidualAlignment, EveryBranchReadsInsideWhatIsProduced) {
  const ConvParams s2_3x3{3, 2, 1, Pad(1)}, s2_1x1{1, 2, 1, Pad(0)};
  const Block kBlocks[] = {
      {"3x3 and identity", false, {k3x3}, {}},
      {"3x3 and identity, upsampled", true, {k3x3}, {}},
      {"5x5 and 1x1", false, {k5x5}, {k1x1}},
      {"5x5 and 1x1, upsampled", true, {k5x5}, {k1x1}},
      {"dilated 3x3 and 3x3", false, {{3, 1, 2, Pad(2)}}, {k3x3}},
      {"strided 3x3 and 1x1", false, {s2_3x3}, {s2_1x1}},
      {"strided 3x3 and 1x1, upsampled", true, {s2_3x3}, {s2_1x1}},
      {"strided 3x3 then 3x3, and 1x1", false, {s2_3x3, k3x3}, {s2_1x1}},
      {"strided 5x5 and 3x3", false, {{5, 2, 1, Pad(2)}}, {s2_3x3}},
      {"strided dilated 5x5 and 1x1", false, {{5, 2, 2, Pad(4)}}, {s2_1x1}},
      {"3x3 then dilated 5x5, and identity", false, {k3x3, {5, 1, 2, Pad(4)}}, {}},
      {"1x1 then 3x3, and 5x5", false, {k1x1, k3x3}, {k5x5}},
      {"1x1 then 3x3, and 5x5, upsampled", true, {k1x1, k3x3}, {k5x5}},
      {"unpadded strided 3x3 twice", false, {{3, 2, 1, Pad(0)}}, {{3, 2, 1, Pad(0)}}},
      {"unpadded 3x3 then 3x3, and 5x5", false, {{3, 1, 1, Pad(0)}, {3, 1, 1, Pad(0)}}, {{5, 1, 1, Pad(0)}}},
      {"two 3x3 on each side", false, {k3x3, k3x3}, {k3x3, k3x3}},
      {"3x3 padded right and identity", false, {{3, 1, 1, {1, 1, 0, 2}}}, {}},
      {"strided 1x1 then 3x3, and strided 3x3", false, {s2_1x1, k3x3}, {s2_3x3}},
  };
  const std::pair<int32_t, int32_t> kSizes[] = {{1, 1}, {3, 7}, {4, 4}, {5, 3}, {8, 8}, {16, 16}};
  for (const auto& block : kBlocks) {
    TileGraph g;
    const auto n = block.upsampled ? g.Upsample(g.Var("x", 8, 8), "N", 16, 16) : g.Var("N", 16, 16);
    const auto a = Branch(g, n, block.a, "a");
    const auto b = Branch(g, n, block.b, "b");
    const Relations rel(g.Finish({g.Residual(a, b, "R")}));
    for (const auto& size : kSizes) {
      const auto all = GetDependencies(rel, {{"R", size}}, false);
      for (const auto& [tile, records] : all.at("R")) {
        std::ostringstream trace;
        trace << block.name << ", " << tile;
        SCOPED_TRACE(trace.str());
        std::map<std::string, Dependencies> by_name;
        for (const auto& d : records) by_name[d.op.Visit(GetTensor{}).id] = d;
        for (const auto& [name, d] : by_name) {
          for (const auto& [consumer, read] : d.consumer_tiles) {
            EXPECT_TRUE(Covers(d.otile, by_name.at(consumer).itile)) << name << " for " << consumer;
          }
        }
        const Dependencies& r = by_name.at("R");
        for (const auto& input : {a.id, b.id}) {
          const int32_t offset = r.residual_offsets.at(input);
          const Tile& produced = by_name.at(input).otile;
          ASSERT_GE(offset, 0) << input;
          EXPECT_EQ(produced.start_x + offset % produced.Width(), r.itile.start_x) << input;
          EXPECT_EQ(produced.start_y + offset / produced.Width(), r.itile.start_y) << input;
          EXPECT_TRUE(Covers(produced, r.itile)) << input;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

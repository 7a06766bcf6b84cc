/*
 * Checks the search for tile sizes whose input tiles fit the memory limits, and how those limits
 * are formed. Tests fix the limits with ArchWithLimits, pass them with options to GetTileSize or
 * IsValidRelations, and expect either a result or a refusal when even one-pixel tiles read too
 * much. The first returns a size per output, the second just yes or no. Sizes are pairs of height,
 * then width.
 */
#include "virtual/tiling/tile_size.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "support/refusal.h"
#include "support/test_arch.h"
#include "support/tile_graphs.h"

namespace ruvo::compile {
namespace {

using testing::ConvParams;
using testing::Pad;
using testing::TileGraph;
using Size = std::pair<int32_t, int32_t>;

using testing::k3x3;

// Both banks of `area`, so the area limit is `area` whatever the options.
vyn::Arch ArchWithLimits(int32_t height, int32_t width, int32_t area) {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.max_tile_height = height;
  arch.max_tile_width = width;
  arch.data_mem_bank_size = area;
  arch.acc_mem_bank_size = area;
  return arch;
}

// The default of 1000 lies above the architecture limits used with it, so there the architecture
// alone decides.
CCfg Options(const std::string& text = "max_tile_height: 1000\nmax_tile_width: 1000") {
  return CCfg::FromString(text).value();
}

// Relu reads just the pixels it writes, so tiles keep their size through the chain and can be
// compared with the area limit directly.
Relations IdentityChain(int32_t h, int32_t w) {
  TileGraph g;
  const auto x = g.Var("x", h, w);
  return Relations(g.Finish({g.Relu(g.Relu(x, "r0"), "y")}));
}

// An inner h x w tile of y reads (h + 2) x (w + 2) pixels of x, so it is the input tile that meets
// a limit first.
Relations PaddedConv(int32_t side) {
  TileGraph g;
  const auto x = g.Var("x", side, side);
  return Relations(g.Finish({g.Conv(x, "y", k3x3)}));
}

TEST(GetTileSize, ShrinksUntilEveryInputTileFits) {
  struct Case {
    const char* name;
    Relations rel;
    int32_t height, width, area;
    std::optional<Size> want;
  };
  // 64 x 64 = 4096 exceeds 4032, so the width drops to 63 and the product fits exactly. With 20
  // image rows, size 26 x 26 still means tiles of 20 x 26 = 520 pixels, and 26 x 25 means 500; the
  // returned height may thus exceed the image. A 2 x 2 convolution tile reads 4 x 4 = 16. Under a
  // height limit of 2 there is no size, since one inner output row already reads three.
  const Case kCases[] = {
      {"64x64 fits at once", IdentityChain(64, 64), 64, 64, 8192, Size{64, 64}},
      // One side per iteration, the width first on a tie.
      {"64x64, area 4032", IdentityChain(64, 64), 64, 64, 64 * 63, Size{64, 63}},
      {"64x64, area 3969", IdentityChain(64, 64), 64, 64, 63 * 63, Size{63, 63}},
      {"64x64, area 3906", IdentityChain(64, 64), 64, 64, 63 * 62, Size{63, 62}},
      {"64x64, area 512", IdentityChain(64, 64), 64, 64, 512, Size{23, 22}},  // 23 x 23 = 529
      {"20x64, area 512", IdentityChain(20, 64), 64, 64, 512, Size{26, 25}},  // tiles of 20 x 25
      {"3x3 conv, 4/4/16", PaddedConv(16), 4, 4, 16, Size{2, 2}},
      {"3x3 conv, 6/6/36", PaddedConv(16), 6, 6, 36, Size{4, 4}},
      {"3x3 conv, height limit 2", PaddedConv(8), 2, 64, 8192, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto sizes = GetTileSize(c.rel, ArchWithLimits(c.height, c.width, c.area), Options());
    // Ending the test on a mismatch here keeps the lines below from dereferencing an empty result.
    ASSERT_EQ(sizes.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(sizes->at("y"), *c.want);
    }
  }
}

// Two outputs: the first violating output marks every later one too, an
// earlier one is left alone; an output at (1, 1) ends the search while
// another still violates.
TEST(GetTileSize, ViolationCarriesToLaterOutputs) {
  struct Case {
    const char* conv;
    const char* identity;
    int32_t limit;
    std::optional<Size> conv_size, identity_size;
  };
  // Finish receives the convolution first in each case, so which output counts as later follows
  // from the names. At limit 4 the convolution needs 2 x 2: named a, it takes b down with it;
  // named b, it leaves a at 4 x 4. At limit 1 a one-pixel tile still reads 3 x 3, so there is no
  // result, not even for the identity.
  const Case kCases[] = {
      {"a", "b", 4, Size{2, 2}, Size{2, 2}},
      {"b", "a", 4, Size{2, 2}, Size{4, 4}},
      {"b", "a", 1, std::nullopt, std::nullopt},
      // The 3x3 convolution fits only at one pixel.
      {"a", "b", 3, Size{1, 1}, Size{1, 1}},
      {"b", "a", 3, Size{1, 1}, Size{3, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string("conv ") + c.conv);
    TileGraph g;
    const auto x = g.Var("x", 16, 16);
    const auto conv = g.Conv(x, c.conv, k3x3);
    const auto identity = g.Relu(x, c.identity);
    const Relations rel(g.Finish({conv, identity}));
    const auto sizes = GetTileSize(rel, ArchWithLimits(c.limit, c.limit, c.limit * c.limit), Options());
    ASSERT_EQ(sizes.has_value(), c.conv_size.has_value());
    if (!sizes) continue;
    EXPECT_EQ(sizes->at(c.conv), *c.conv_size);
    EXPECT_EQ(sizes->at(c.identity), *c.identity_size);
  }
}

TEST(GetTileSize, LowRankOutputsKeepTheLimits) {
  TileGraph g;
  const auto x = g.Var("x", 16, 16);
  const auto flat = testing::T("flat", {1, 8});
  auto graph = g.Finish({g.Conv(x, "y", k3x3), flat});
  // The Var that produces flat goes to the front, as appending it would displace the output node
  // from the last place.
  graph.operators.insert(graph.operators.begin(), ir::InternalOperator{ir::Var{flat}});
  const auto sizes = GetTileSize(Relations(graph), ArchWithLimits(4, 4, 16), Options());
  ASSERT_TRUE(sizes.has_value());
  // flat still gets an entry, holding the unshrunk limits, while y comes down to 2 x 2.
  EXPECT_EQ(*sizes, (TileSizes{{"flat", {4, 4}}, {"y", {2, 2}}}));
}

TEST(IsValidRelations, HalvesBothSidesUntilTheInputsFit) {
  // Halving 64 x 64 gives 32 x 32 = 1024 and then 16 x 16 = 256, under 512. The convolution passes
  // at 2 x 2, reading 4 x 4. In the last case even height 1 reads three rows against a limit of 2.
  EXPECT_TRUE(IsValidRelations(IdentityChain(64, 64), ArchWithLimits(64, 64, 512), Options()));
  EXPECT_TRUE(IsValidRelations(PaddedConv(16), ArchWithLimits(4, 4, 16), Options()));
  EXPECT_FALSE(IsValidRelations(PaddedConv(8), ArchWithLimits(2, 64, 8192), Options()));
}

TEST(GetTileLimits, AccumulatorBankLimitsTheAreaUnlessItHasLimitsOfItsOwn) {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.max_tile_height = 40;
  arch.max_tile_width = 50;
  arch.data_mem_bank_size = 1000;
  arch.acc_mem_bank_size = 600;
  struct Case {
    const char* options;
    int32_t height, width;
    int64_t area;
  };
  // Each side is the smaller of option and architecture: min(64, 40) = 40 and min(30, 50) = 30.
  // The area is min(1000, 600) = 600 unless use_small_acc_mem comes with an accumulator height or
  // width below the general option; then it is the data bank's 1000. Accumulator limits equal to
  // the general ones, as in the second case, keep 600.
  const Case kCases[] = {
      {"max_tile_height: 64\nmax_tile_width: 30", 40, 30, 600},
      {"max_tile_height: 32\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
       "max_acc_tile_height: 32\nmax_acc_tile_width: 64",
       32, 50, 600},
      {"max_tile_height: 32\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
       "max_acc_tile_height: 16\nmax_acc_tile_width: 64",
       32, 50, 1000},
      {"max_tile_height: 32\nmax_tile_width: 64\nuse_small_acc_mem: true\n"
       "max_acc_tile_height: 32\nmax_acc_tile_width: 8",
       32, 50, 1000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.options);
    const TileLimits limits = GetTileLimits(arch, Options(c.options));
    EXPECT_EQ(limits.height, c.height);
    EXPECT_EQ(limits.width, c.width);
    EXPECT_EQ(limits.area, c.area);
  }
  // A zero side is refused here, before any search could start from it.
  EXPECT_THROW(GetTileLimits(arch, Options("max_tile_height: 0\nmax_tile_width: 8")),
               std::invalid_argument);
}

TEST(GetTileSize, LastNodeMustBeTheOutputNode) {
  TileGraph g;
  const auto x = g.Var("x", 16, 16);
  auto graph = g.Finish({g.Relu(x, "y")});
  // The output node is still in the graph but no longer at the end, and both functions look for it
  // there.
  std::swap(graph.operators[graph.operators.size() - 1], graph.operators[graph.operators.size() - 2]);
  const Relations rel(graph);
  EXPECT_THAT(::ruvo::testing::InternalErrorOf(
                  [&] { GetTileSize(rel, ArchWithLimits(8, 8, 64), Options()); }),
              ::testing::HasSubstr("'output_node' Must be non NULL"));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf(
                  [&] { IsValidRelations(rel, ArchWithLimits(8, 8, 64), Options()); }),
              ::testing::HasSubstr("'output_node' Must be non NULL"));
}

}  // namespace
}  // namespace ruvo::compile

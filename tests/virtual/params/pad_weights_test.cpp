#include "virtual/params/pad_weights.h"

#include <numeric>
#include <string>

#include <gtest/gtest.h>

#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using W = std::vector<int8_t>;

// 1, 2, ..., n: every source value is recognisable in the result.
W Numbered(int n) {
  W v(static_cast<size_t>(n));
  std::iota(v.begin(), v.end(), int8_t{1});
  return v;
}

WeightPadding Plain(std::vector<int32_t> dims, std::vector<int32_t> segments) {
  WeightPadding p;
  p.dims = std::move(dims);
  p.segments = std::move(segments);
  p.channels = 4;
  p.input_channels = p.dims[1];
  return p;
}

WeightPadding Grouped(int32_t out, int32_t in, int32_t groups, int32_t input_channels) {
  WeightPadding p = Plain({out, in, 1, 1}, {in});
  p.grouped = true;
  p.groups = groups;
  p.input_channels = input_channels;
  return p;
}

TEST(PadTo, RoundsUpToTheMultiple) {
  EXPECT_EQ(PadTo(0, 4), 0);
  EXPECT_EQ(PadTo(1, 4), 4);
  EXPECT_EQ(PadTo(4, 4), 4);
  EXPECT_EQ(PadTo(5, 4), 8);
  EXPECT_EQ(PadTo(24, 16), 32);
  EXPECT_THROW(PadTo(3, 0), std::invalid_argument);
  EXPECT_THROW(PadTo(2147483647, 16), std::invalid_argument);
}

TEST(PadWeights, WorkedLayouts) {
  struct Case {
    const char* name;
    WeightPadding padding;
    int sources;
    std::vector<int32_t> dims;
    W want;
  };
  const Case kCases[] = {
      {"plain 3x3", Plain({3, 3, 1, 1}, {3}), 9, {4, 4, 1, 1},
       {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 0, 0, 0, 0}},
      {"plain after concat of 2 and 3", Plain({1, 5, 1, 1}, {2, 3}), 5, {4, 8, 1, 1},
       {1, 2, 0, 0, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"groups of two in and two out", Grouped(8, 2, 4, 8), 16, {8, 4, 1, 1},
       {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 7, 8, 9, 10, 0, 0, 11, 12, 0, 0, 0, 0, 13, 14, 0, 0, 15, 16}},
      {"one output per group", Grouped(4, 2, 4, 8), 8, {4, 8, 1, 1},
       {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 7, 8}},
      // The third group opens the second block instead of being dropped.
      {"three groups of two", Grouped(6, 2, 3, 6), 12, {8, 4, 1, 1},
       {1, 2, 0, 0, 3, 4, 0, 0, 0, 0, 5, 6, 0, 0, 7, 8, 9, 10, 0, 0, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Fewer outputs than lanes: one row per group, each on its own inputs.
      {"two groups of one output under the lanes", Grouped(2, 2, 2, 4), 4, {4, 4, 1, 1},
       {1, 2, 0, 0, 0, 0, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PaddedWeightDims(c.padding), c.dims);
    const W padded = PadWeights(Numbered(c.sources), c.padding);
    EXPECT_EQ(padded, c.want);
    // Padded weights of a padded convolution stay as they are.
    WeightPadding again = c.padding;
    again.dims = c.dims;
    again.segments = {c.dims[1]};
    again.input_channels = std::max(again.input_channels, c.dims[1]);
    EXPECT_EQ(PadWeights(padded, again), padded);
  }
}

TEST(PadWeights, DepthwiseKeepsOneInputPerChannel) {
  WeightPadding p = Plain({6, 1, 3, 3}, {6});
  p.grouped = true;
  p.depthwise = true;
  p.groups = 6;
  p.input_channels = 6;
  EXPECT_EQ(PaddedWeightDims(p), (std::vector<int32_t>{8, 1, 3, 3}));
  W want = Numbered(54);
  want.resize(72, 0);
  EXPECT_EQ(PadWeights(Numbered(54), p), want);
}

TEST(PadWeights, RefusesLayoutsThatLeaveTheWeights) {
  // Segments claiming more inputs than the weights hold.
  EXPECT_THROW(PadWeights(Numbered(3), Plain({1, 3, 1, 1}, {2, 3})), std::out_of_range);
  // Too few source values for the dims.
  EXPECT_THROW(PadWeights(Numbered(8), Plain({3, 3, 1, 1}, {3})), std::out_of_range);
  // Five inputs per group cannot share a four-lane block.
  EXPECT_THROW(PadWeights(Numbered(50), Grouped(10, 5, 2, 10)), std::invalid_argument);
  EXPECT_THROW(PadWeights(Numbered(4), Plain({1, -4, 1, 1}, {4})), std::invalid_argument);
}

TEST(PadWeights, GroupsFitTheBlocksTheirOutputsRead) {
  struct Case {
    int32_t out, in, groups, channels;
    bool fits;
  };
  const Case kCases[] = {
      {24, 16, 4, 32, true},   // one block holds every group
      {8, 8, 4, 4, true},      // two groups per block, block for block
      {4, 48, 2, 32, true},    // one output block reads its run of two
      {64, 48, 2, 32, false},  // the second group's inputs 24 to 47 straddle two blocks
      {16, 6, 2, 4, false},    // output blocks 2 and 3 read block 1 only
      {20, 24, 2, 16, false},  // rows as wide as the input, but one block read
      {6, 4, 3, 4, false},     // groups that do not divide the inputs
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + " in " + std::to_string(c.groups));
    EXPECT_EQ(GroupsFitBlocks(c.out, c.in, c.groups, c.channels), c.fits);
  }
}

TEST(PadWeights, GroupsAcrossBlocksAreRefused) {
  // The second group's inputs 3 to 5 straddle the two four-lane blocks.
  EXPECT_EQ(ruvo::testing::RefusalOf<std::invalid_argument>([] { PadWeights(Numbered(48), Grouped(16, 3, 2, 6)); }),
            "Grouped convolution of 2 groups from 6 to 16 channels has groups across 4-channel blocks");
  // Already aligned: returned as it is, without the checks.
  EXPECT_EQ(PadWeights(Numbered(64), Grouped(16, 4, 2, 8)), Numbered(64));
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks how SmallChannelsParameters cuts a convolution kernel into rectangles that each fit in
 * one pass when the Arch has few channels. Lanes supplies an Arch with a chosen channel count and
 * data_row_merge, the constructor does all the work, and the tests read the resulting fields. One
 * table pins exact rectangles, a sweep over lane counts and kernel sizes checks the tiling rules,
 * and the last two tests cover the weight size and rejected inputs.
 */
#include "virtual/params/small_channels_params.h"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo::compile {
namespace {

// Nothing is validated here, so the zero and too-large values of the refusal test reach the
// constructor unchanged.
vyn::Arch Lanes(int32_t channels, int32_t data_row_merge) {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.channels = channels;
  arch.data_row_merge = data_row_merge;
  return arch;
}

// height, width, top, left.
struct Rect {
  int h, w, top, left;
};

TEST(SmallChannelsParameters, SplitsKernelsIntoTheTabledSubKernels) {
  struct Case {
    int channels, kernel_h, kernel_w;
    std::vector<Rect> want;
  };
  // A pass holds channels / data_row_merge points. With 32 channels that is 32 / 8 = 4, so a 3x3
  // kernel needs areas 4 + 3 + 2 = 9; with 128 channels it is 16 and the kernel stays whole; with
  // 8 it is 1 and each point stands alone.
  const std::vector<Case> cases = {
      {32, 3, 3, {{2, 2, 0, 0}, {3, 1, 0, 2}, {1, 2, 2, 0}}},
      {32, 5, 5, {{1, 4, 0, 0}, {4, 1, 0, 4}, {1, 4, 1, 0}, {1, 4, 2, 0}, {1, 4, 3, 0}, {1, 4, 4, 0}, {1, 1, 4, 4}}},
      {64, 3, 3, {{2, 3, 0, 0}, {1, 3, 2, 0}}},
      {64, 5, 5, {{4, 2, 0, 0}, {4, 2, 0, 2}, {5, 1, 0, 4}, {1, 4, 4, 0}}},
      {64, 7, 7,
       {{4, 2, 0, 0}, {4, 2, 0, 2}, {4, 2, 0, 4}, {7, 1, 0, 6}, {2, 4, 4, 0}, {3, 2, 4, 4}, {1, 4, 6, 0}}},
      {128, 3, 3, {{3, 3, 0, 0}}},
      {8, 3, 3,
       {{1, 1, 0, 0}, {1, 1, 0, 1}, {1, 1, 0, 2}, {1, 1, 1, 0}, {1, 1, 1, 1}, {1, 1, 1, 2}, {1, 1, 2, 0},
        {1, 1, 2, 1}, {1, 1, 2, 2}}},
      {32, 1, 1, {{1, 1, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << "/8, " << c.kernel_h << "x" << c.kernel_w);
    const vyn::Arch arch = Lanes(c.channels, 8);
    const SmallChannelsParameters s(c.kernel_h, c.kernel_w, 0, c.channels, c.channels, arch);
    // Fatal on a mismatch, because the loop below indexes want by the computed count.
    ASSERT_EQ(s.num_sub_kernels, static_cast<int>(c.want.size()));
    ASSERT_EQ(s.sub_kernels.size(), c.want.size());
    for (int k = 0; k < s.num_sub_kernels; ++k) {
      SCOPED_TRACE(k);
      const auto& u = s.sub_kernels.at(k);
      EXPECT_EQ(u.height, c.want[k].h);
      EXPECT_EQ(u.width, c.want[k].w);
      EXPECT_EQ(u.top, c.want[k].top);
      EXPECT_EQ(u.left, c.want[k].left);
      // Bottom and right are inclusive: height 2 at top 0 ends at row 1.
      EXPECT_EQ(u.bottom, c.want[k].top + c.want[k].h - 1);
      EXPECT_EQ(u.right, c.want[k].left + c.want[k].w - 1);
      EXPECT_EQ(u.weight_offset, k * c.channels);
    }
  }
}

// Every kernel point belongs to exactly the sub-kernel whose rectangle holds
// it, and no rectangle has more points than a pass: the weight layout puts a
// point at lane rank * data_row_merge and relies on it.
TEST(SmallChannelsParameters, SubKernelsTileTheKernelWithinAPass) {
  for (int n = 1; n <= 16; ++n) {
    const vyn::Arch arch = Lanes(8 * n, 8);
    for (int kh = 1; kh <= 15; ++kh) {
      for (int kw = 1; kw <= 15; ++kw) {
        SCOPED_TRACE(::testing::Message() << "n " << n << ", " << kh << "x" << kw);
        const SmallChannelsParameters s(kh, kw, 0, 8 * n, 8 * n, arch);
        ASSERT_EQ(s.points_per_pass, n);
        // The map check fails if two rectangles share a point, since a point holds one number.
        // With overlap ruled out, areas that sum to kh * kw leave no point uncovered.
        int covered = 0;
        for (const auto& [k, u] : s.sub_kernels) {
          ASSERT_LE(u.height * u.width, n);
          covered += u.height * u.width;
          for (int y = u.top; y <= u.bottom; ++y) {
            // The map numbers sub-kernels from 1 while the keys start at 0.
            for (int x = u.left; x <= u.right; ++x) ASSERT_EQ(s.kernel_map.at(y).at(x), k + 1);
          }
        }
        ASSERT_EQ(covered, kh * kw);
      }
    }
  }
}

TEST(SmallChannelsParameters, WeightSizeCountsWholeLaneBlocksOnly) {
  const vyn::Arch arch = Lanes(32, 8);
  // Each count is divided by the 32 lanes and rounded down: 64 gives 2, 32 gives 1, and 16 gives
  // 0, which makes the whole size 0. Three sub-kernels of 32 * 32 bytes then give 6144.
  EXPECT_EQ(SmallChannelsParameters(3, 3, 0, 64, 32, arch).weight_size, 2 * 1 * 3 * 32 * 32);
  EXPECT_EQ(SmallChannelsParameters(3, 3, 0, 16, 32, arch).weight_size, 0);
  EXPECT_EQ(SmallChannelsParameters(3, 3, 0, 32, 16, arch).weight_size, 0);
  EXPECT_EQ(SmallChannelsParameters(3, 3, 0, 32, 32, arch).point_lanes, 8);
}

TEST(SmallChannelsParameters, RefusesWhatTheSplitDividesBy) {
  struct Case {
    int kernel_h, kernel_w, channels, data_row_merge;
    const char* want;
  };
  const Case cases[] = {
      {0, 3, 32, 8, "Small-channel split: kernel height must be at least 1, got 0"},
      {3, -1, 32, 8, "Small-channel split: kernel width must be at least 1, got -1"},
      {3, 3, 0, 8, "Small-channel split: Arch channels must be at least 1, got 0"},
      {3, 3, 32, 0, "Small-channel split: Arch data_row_merge must lie in 1 to channels, got 0"},
      {3, 3, 32, 33, "Small-channel split: Arch data_row_merge must lie in 1 to channels, got 33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const vyn::Arch arch = Lanes(c.channels, c.data_row_merge);
    try {
      // The object is built only for its exception, and the channel counts stay at 32 so that the
      // case's own value is what gets refused.
      SmallChannelsParameters(c.kernel_h, c.kernel_w, 0, 32, 32, arch);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

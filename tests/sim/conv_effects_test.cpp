#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "sim/simulator.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::T16;
using testing::U;

vyn::Convolution Conv3x3(uint32_t zero_point) {
  vyn::Convolution r;
  r.output_height = r.output_width = 4;
  r.input_height = r.input_width = r.input_stride = 4;
  r.top_pad = r.left_pad = 1;
  r.kernel_height = r.kernel_width = 3;
  r.x_stride = r.y_stride = 1;
  r.zero_point = zero_point;
  return r;
}

// Input 2 in lane 0 everywhere, weight 1 for (c 0, n 0) at every kernel point.
void FillConvInput(Machine& s) {
  for (int a = 0; a < 16; ++a) s.data_mem_[0][a] = 2;
  for (int k = 0; k < 9; ++k) s.weight_mem_[0][k * 16] = 1;
}

TEST(ConvEffects, PaddedPositionsReadTheZeroPoint) {
  Machine s(T16(), {}, {});
  FillConvInput(s);
  s.ExecuteConv(U(vyn::Mod::Convolution), Conv3x3(5), {}, false);
  // (0,0): four inputs of 2 and five padded points of 5.
  EXPECT_EQ(s.acc_mem_[0][0], 33);
  EXPECT_EQ(s.acc_mem_[0][1], 27);
  EXPECT_EQ(s.acc_mem_[0][5], 18);
  EXPECT_EQ(s.acc_mem_[1][0], 0);
  EXPECT_EQ(s.acc_mem_[1][5], 0);
}

TEST(ConvEffects, TraceCarriesEveryWrite) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_conv_effects_trace";
  std::filesystem::remove_all(dir);
  Machine s(T16(), {}, {});
  s.SetTraceTransactions(dir, {});
  FillConvInput(s);
  s.ExecuteConv(U(vyn::Mod::Convolution), Conv3x3(5), {}, false);
  std::ifstream in(dir / "conv0" / "ch0.hex");
  std::string line, last_at_0;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (line.rfind("00000000 ", 0) == 0) last_at_0 = line;
  }
  EXPECT_EQ(lines, 9 * 16);
  EXPECT_EQ(last_at_0, "00000000 00000021");
  // Suppressed: nothing more is written.
  s.ExecuteConv(U(vyn::Mod::Convolution), Conv3x3(5), {}, true);
  std::ifstream again(dir / "conv0" / "ch0.hex");
  lines = 0;
  while (std::getline(again, line)) ++lines;
  EXPECT_EQ(lines, 9 * 16);
  std::filesystem::remove_all(dir);
}

struct PointCase {
  const char* name;
  uint8_t data;
  int8_t weight;
  bool signed_input;
  bool accumulate;
  int32_t before;
  int32_t want;
};

// A 1x1 convolution of one pixel: lane 0 in, lane 0 out.
TEST(ConvEffects, OnePointArithmetic) {
  const PointCase cases[] = {
      {"overwrite", 3, 4, false, false, 100, 12},
      {"accumulate", 3, 4, false, true, 100, 112},
      {"unsigned 0xFF", 0xFF, 2, false, false, 0, 510},
      {"signed 0xFF", 0xFF, 2, true, false, 0, -2},
      {"weights are signed", 3, -1, false, false, 0, -3},
      {"sum wraps", 0xFF, -128, false, true, INT32_MIN, INT32_MAX - 32639},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine s(T16(), {}, {});
    s.data_mem_[0][0] = c.data;
    s.weight_mem_[0][0] = c.weight;
    s.acc_mem_[0][0] = c.before;
    vyn::Convolution r;
    r.output_height = r.output_width = r.input_height = r.input_width = r.input_stride = 1;
    r.kernel_height = r.kernel_width = r.x_stride = r.y_stride = 1;
    r.signed_input = c.signed_input;
    r.accumulate = c.accumulate;
    s.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
    EXPECT_EQ(s.acc_mem_[0][0], c.want);
  }
}

TEST(ConvEffects, WeightDirectionSwapsTheChannelMapping) {
  // Byte at address 1 of lane 0: (c 0, n 1) horizontally, (c 1, n 0) vertically.
  for (const auto direction : {vyn::Arch::Horizontal, vyn::Arch::Vertical}) {
    SCOPED_TRACE(direction);
    auto arch = T16();
    arch.weight_loading_direction = direction;
    Machine s(arch, {}, {});
    s.data_mem_[0][0] = 3;
    s.data_mem_[1][0] = 5;
    s.weight_mem_[0][1] = 1;
    vyn::olvet1::Convolution r;
    r.output_height = r.output_width = r.input_height = r.input_width = r.input_stride = 1;
    r.kernel_height = r.kernel_width = r.x_stride = r.y_stride = 1;
    s.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
    if (direction == vyn::Arch::Horizontal) {
      EXPECT_EQ(s.acc_mem_[1][0], 3);
      EXPECT_EQ(s.acc_mem_[0][0], 0);
    } else {
      EXPECT_EQ(s.acc_mem_[0][0], 5);
      EXPECT_EQ(s.acc_mem_[1][0], 0);
    }
  }
}

TEST(ConvEffects, SmallChannelGroupsStandForKernelPoints) {
  // 16 lanes in five groups of 3 (lane 15 ignored); group g is kernel point
  // (g / 2, g % 2) of a 2-wide kernel. Lane c holds c + 1 at every pixel of a
  // 4x4 tile, weight 1 for every (c, n 0).
  auto arch = T16();
  arch.data_row_merge = 3;
  Machine s(arch, {}, {});
  for (int c = 0; c < 16; ++c) {
    for (int a = 0; a < 16; ++a) s.data_mem_[c][a] = static_cast<uint8_t>(c + 1);
    s.weight_mem_[c][0] = 1;
  }
  vyn::Convolution r;
  r.output_height = r.output_width = 2;
  r.input_height = r.input_width = r.input_stride = 4;
  r.kernel_width = 2;
  r.kernel_height = 99;  // not read
  r.x_stride = r.y_stride = 1;
  r.is_small = true;
  r.zero_point = 100;
  r.top_pad = 1;  // row -1 is padding for groups 0 and 1 at output row 0
  s.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
  // Row 0: groups 0, 1 padded (6 x 100), groups 2..4 read lanes 6..14 (sum 7..15 = 99).
  EXPECT_EQ(s.acc_mem_[0][0], 600 + 99);
  // Row 1: all in range: 1 + ... + 15.
  EXPECT_EQ(s.acc_mem_[0][2], 120);
}

TEST(ConvEffects, TransposedScattersAndFirstPointOverwrites) {
  // Stride 2, 1x1 kernel: input (iy, ix) lands on (2 iy, 2 ix); the rest
  // keeps its contents.
  Machine s(T16(), {}, {});
  for (int a = 0; a < 4; ++a) s.data_mem_[0][a] = static_cast<uint8_t>(a + 1);
  s.weight_mem_[0][0] = 1;
  for (int a = 0; a < 16; ++a) s.acc_mem_[0][a] = -1;
  vyn::Convolution r;
  r.is_transposed = true;
  r.output_height = r.output_width = 4;
  r.input_height = r.input_width = r.input_stride = 2;
  r.kernel_height = r.kernel_width = 1;
  r.x_stride = r.y_stride = 2;
  s.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
  const int32_t want[16] = {1, -1, 2, -1, -1, -1, -1, -1, 3, -1, 4, -1, -1, -1, -1, -1};
  for (int a = 0; a < 16; ++a) EXPECT_EQ(s.acc_mem_[0][a], want[a]) << a;

  // 3x3 kernel, stride 2, one input row of two pixels: output column 2 is
  // reached first by kx 0 of pixel 1 (overwrites), then by kx 2 of pixel 0
  // (adds: kx >= 2 and ix is not the last).
  Machine t(T16(), {}, {});
  t.data_mem_[0][0] = 1;
  t.data_mem_[0][1] = 10;
  for (int k = 0; k < 9; ++k) t.weight_mem_[0][k * 16] = 1;
  t.acc_mem_[0][2] = 1000;
  r.output_height = 1;
  r.output_width = 5;
  r.input_height = 1;
  r.input_width = 2;
  r.kernel_height = r.kernel_width = 3;
  t.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
  EXPECT_EQ(t.acc_mem_[0][2], 11);
  EXPECT_EQ(t.acc_mem_[0][0], 1);
  EXPECT_EQ(t.acc_mem_[0][4], 10);
}

TEST(ConvEffects, DepthwiseIsPerLaneAndGroupsColumnsInSixes) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_depthwise_trace";
  std::filesystem::remove_all(dir);
  Machine s(T16(), {}, {});
  s.SetTraceTransactions(dir, {});
  // One output pixel, a 1x7 kernel over 7 input columns; lane 1 has weights
  // 1..7, inputs 1 everywhere.
  for (int x = 0; x < 7; ++x) {
    s.data_mem_[1][x] = 1;
    s.weight_mem_[1][x] = static_cast<int8_t>(x + 1);
  }
  vyn::DepthwiseConv r;
  r.output_height = r.output_width = 1;
  r.input_height = 1;
  r.input_width = r.input_stride = 7;
  r.kernel_height = 1;
  r.kernel_width = 7;
  r.x_stride = r.y_stride = 1;
  s.Execute(U(vyn::Mod::DepthwiseConv), r, {});
  EXPECT_EQ(s.acc_mem_[1][0], 28);
  EXPECT_EQ(s.acc_mem_[0][0], 0);
  std::ifstream in(dir / "depthwise_conv0" / "ch1.hex");
  std::string a, b, extra;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_EQ(a, "00000000 00000015");  // columns 0 to 5: 21
  EXPECT_EQ(b, "00000000 0000001C");
  EXPECT_FALSE(std::getline(in, extra));
  std::filesystem::remove_all(dir);
}

// The untraced depthwise form sums a lane's kernel points over the whole
// tile; the traced one goes column group by group. Both must leave the same
// accumulators, with strides (0 among them), uneven pads, a row pitch wider
// than the tile, kernels wider than a group, positions past the input's end,
// accumulation and wrapping sums.
TEST(ConvEffects, DepthwiseSummedAtOnceEqualsGroupByGroup) {
  testing::TracedAndQuiet pair("ruvo_depthwise_paths", 777);
  Machine& traced = pair.traced;
  Machine& quiet = pair.quiet;
  for (int c = 0; c < 16; ++c) {
    for (int a = 0; a < 256; ++a) traced.data_mem_[c][a] = quiet.data_mem_[c][a] = static_cast<uint8_t>(pair.Next() >> 24);
    for (int a = 0; a < 64; ++a) traced.weight_mem_[c][a] = quiet.weight_mem_[c][a] = static_cast<int8_t>(pair.Next() >> 24);
  }
  struct Geometry {
    uint32_t output_height, output_width, input_height, input_width, input_stride;
    uint32_t top_pad, left_pad, kernel_height, kernel_width, y_stride, x_stride;
  };
  const Geometry geometries[] = {{3, 4, 5, 6, 7, 1, 2, 3, 3, 2, 2},
                                 {2, 9, 3, 19, 21, 0, 3, 2, 7, 1, 1},
                                 {4, 3, 2, 2, 2, 2, 0, 5, 5, 0, 0},
                                 {2, 5, 4, 4, 5, 1, 6, 3, 4, 1, 3}};
  for (const Geometry& g : geometries) {
    for (const bool signed_input : {false, true}) {
      const vyn::DepthwiseConv r{.output_addr = 5, .output_height = g.output_height, .output_width = g.output_width,
                                 .input_addr = 3, .input_height = g.input_height, .input_width = g.input_width,
                                 .input_stride = g.input_stride, .top_pad = g.top_pad, .left_pad = g.left_pad,
                                 .weight_addr = 2, .kernel_height = g.kernel_height, .kernel_width = g.kernel_width,
                                 .x_stride = g.x_stride, .y_stride = g.y_stride, .accumulate = signed_input,
                                 .zero_point = 0x80000001u, .signed_input = signed_input, .decs = {}, .incs = {}};
      traced.Execute(U(vyn::Mod::DepthwiseConv), r, {});
      quiet.Execute(U(vyn::Mod::DepthwiseConv), r, {});
      EXPECT_EQ(traced.acc_mem_, quiet.acc_mem_);
    }
  }
}

// A read one byte past the lane leaves the tile form for the element form,
// which throws.
TEST(ConvEffects, DepthwiseReadingPastTheLaneThrows) {
  Machine s(T16(), {}, {});
  vyn::DepthwiseConv r;
  r.input_addr = static_cast<uint32_t>(s.data_mem_[0].size()) - 2;
  r.output_height = r.input_height = 1;
  r.output_width = r.input_width = r.input_stride = 3;
  r.kernel_height = r.kernel_width = r.x_stride = r.y_stride = 1;
  EXPECT_THROW(s.Execute(U(vyn::Mod::DepthwiseConv), r, {}), std::out_of_range);
}

TEST(ConvEffects, AccumulatorBeyondTheLaneThrowsAfterEarlierWrites) {
  Machine s(T16(), {}, {});
  const auto size = static_cast<uint32_t>(s.acc_mem_[0].size());
  vyn::Convolution r;
  r.output_height = 1;
  r.output_width = 2;
  r.output_addr = size - 1;
  r.input_height = r.input_width = r.input_stride = 1;
  r.kernel_height = r.kernel_width = r.x_stride = r.y_stride = 1;
  r.zero_point = 0;
  EXPECT_THROW(s.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false), std::out_of_range);
  EXPECT_EQ(s.acc_mem_[15][size - 1], 0);  // the first element was written
}

void ExpectSameSums(const vyn::Arch& arch, bool small);

// Without a trace the kernel points of an element are summed at once, over
// the whole tile; the traced form goes point by point. Both must leave the
// same accumulators, with strides, uneven pads, a row pitch wider than the
// tile, positions past the input's end, accumulation and wrapping sums, in
// the normal and the small-channel form, with an odd lane count and with
// weights loaded either way.
TEST(ConvEffects, SummedAtOnceEqualsPointByPoint) {
  struct Case {
    int32_t channels;
    int32_t merge;
    vyn::Arch::WeightLoadingDirection direction;
    bool small;
  };
  const Case cases[] = {{16, 1, vyn::Arch::Horizontal, false}, {16, 1, vyn::Arch::Vertical, false},
                        {15, 1, vyn::Arch::Horizontal, false}, {16, 3, vyn::Arch::Horizontal, true},
                        {16, 4, vyn::Arch::Vertical, true},    {15, 2, vyn::Arch::Horizontal, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE("channels " + std::to_string(k.channels) + ", merge " + std::to_string(k.merge) +
                 (k.small ? ", small" : ""));
    auto arch = T16();
    arch.channels = k.channels;
    arch.data_row_merge = k.merge;
    arch.weight_loading_direction = k.direction;
    ExpectSameSums(arch, k.small);
  }
}

void ExpectSameSums(const vyn::Arch& arch, bool small) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_conv_effects_paths";
  std::filesystem::remove_all(dir);
  Machine traced(arch, {}, {}), quiet(arch, {}, {});
  traced.SetTraceTransactions(dir, {});
  uint32_t state = 12345;
  const auto next = [&] { return state = state * 1664525u + 1013904223u; };
  for (int c = 0; c < arch.channels; ++c) {
    for (int a = 0; a < 128; ++a) traced.data_mem_[c][a] = quiet.data_mem_[c][a] = static_cast<uint8_t>(next() >> 24);
    for (int a = 0; a < 9 * 16; ++a) traced.weight_mem_[c][a] = quiet.weight_mem_[c][a] = static_cast<int8_t>(next() >> 24);
  }
  // The second tile's rows read 18 pixels: blocks of eight and a tail.
  struct Geometry {
    uint32_t output_width, input_width, input_stride, left_pad;
  };
  for (const Geometry g : {Geometry{4, 6, 7, 2}, Geometry{9, 19, 21, 1}}) {
    for (const bool signed_input : {false, true}) {
      vyn::Convolution r;
      r.output_addr = 3;
      r.output_height = 3;
      r.output_width = g.output_width;
      r.input_height = 5;
      r.input_width = g.input_width;
      r.input_stride = g.input_stride;
      r.top_pad = 1;
      r.left_pad = g.left_pad;
      r.kernel_height = r.kernel_width = 3;
      r.x_stride = r.y_stride = 2;
      r.zero_point = 0x80000001u;
      r.signed_input = signed_input;
      r.accumulate = signed_input;
      r.is_small = small;
      traced.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
      quiet.ExecuteConv(U(vyn::Mod::Convolution), r, {}, false);
      EXPECT_EQ(traced.acc_mem_, quiet.acc_mem_);
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvo::sim::detail

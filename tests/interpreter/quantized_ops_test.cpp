#include "interpreter/quantized_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "arithmetic/fixed_point.h"
#include "support/refusal.h"
#include "support/tensor_shapes.h"

namespace ruvo::execute::quantized_ops {
namespace {

using ruvo::testing::Shape4;

TEST(QuantizeKernel, RoundsHalvesAwayFromZeroAndSaturates) {
  const std::vector<float> in = {2.5f, -2.5f, 300.0f, -1.0f, 0.49f, NAN};
  const ir::Shape shape{{6}, 1, 6};
  const float scale = 1.0f;
  std::vector<uint8_t> u8(6);
  Quantize(u8.data(), in.data(), &scale, 0, 1, 0, shape);
  EXPECT_EQ(u8, (std::vector<uint8_t>{3, 0, 255, 0, 0, 0}));
  std::vector<int8_t> s8(6);
  Quantize(s8.data(), in.data(), &scale, 0, 1, 0, shape);
  EXPECT_EQ(s8, (std::vector<int8_t>{3, -3, 127, -1, 0, 0}));
  // Int32 is not limited to 8 bits, and 1e10 saturates instead of wrapping.
  const std::vector<float> wide = {300.0f, -2.5f, 1e10f};
  std::vector<int32_t> s32(3);
  Quantize(s32.data(), wide.data(), &scale, 10, 1, 0, ir::Shape{{3}, 1, 3});
  EXPECT_EQ(s32, (std::vector<int32_t>{310, 8, INT32_MAX}));  // -2.5 + 10 = 7.5 -> 8
}

TEST(QuantizeKernel, ScaleFollowsRankAndAxis) {
  const float scales[] = {1.0f, 0.5f};
  // Rank 2: the column chooses the scale, whatever the axis says.
  const std::vector<float> m = {1, 1, 2, 2};
  std::vector<int8_t> out(4);
  Quantize(out.data(), m.data(), scales, 0, 2, 0, ir::Shape{{2, 2}, 2, 4});
  EXPECT_EQ(out, (std::vector<int8_t>{1, 2, 2, 4}));
  // Rank 4, axis 1 (channel) and axis 0 (batch) over dims (2, 2, 1, 1).
  Quantize(out.data(), m.data(), scales, 0, 2, 1, Shape4(2, 2, 1, 1));
  EXPECT_EQ(out, (std::vector<int8_t>{1, 2, 2, 4}));
  Quantize(out.data(), m.data(), scales, 0, 2, 0, Shape4(2, 2, 1, 1));
  EXPECT_EQ(out, (std::vector<int8_t>{1, 1, 4, 4}));
}

TEST(RequantizeKernel, TiesToEvenAndSaturates) {
  const std::vector<int32_t> in = {5, 7, -5, 1000, -1000, 3};
  const float in_scale = 0.5f;
  std::vector<int8_t> out(6);
  Requantize(out.data(), in.data(), &in_scale, 0, 1.0f, 0, 1, Shape4(1, 1, 1, 6));
  // 2.5 -> 2, 3.5 -> 4, -2.5 -> -2, 500 -> 127, -500 -> -128, 1.5 -> 2.
  EXPECT_EQ(out, (std::vector<int8_t>{2, 4, -2, 127, -128, 2}));
  // Zero points on both sides: (q - 1) * 0.5 + 100.
  std::vector<uint8_t> u8(6);
  Requantize(u8.data(), in.data(), &in_scale, 1, 1.0f, 100, 1, Shape4(1, 1, 1, 6));
  EXPECT_EQ(u8, (std::vector<uint8_t>{102, 103, 97, 255, 0, 101}));
}

TEST(RequantizeKernel, DiffersFromTheAcceleratorOnTies) {
  // The same value and ratio: the host rounds 2.5 to even, the act unit up.
  const int32_t five = 5;
  const float in_scale = 1.0f;
  int32_t host = 0;
  Requantize(&host, &five, &in_scale, 0, 2.0f, 0, 1, Shape4(1, 1, 1, 1));
  EXPECT_EQ(host, 2);
  EXPECT_EQ(HwRequantizeVal(5, 0, 0, 2.0, 1.0, 27, 0, 32), 3);
}

TEST(RequantizeKernel, PerChannelScales) {
  const std::vector<int32_t> in = {10, 10, 10, 10};
  const float scales[] = {1.0f, 0.25f};
  std::vector<int32_t> out(4);
  Requantize(out.data(), in.data(), scales, 0, 1.0f, 0, 2, Shape4(1, 2, 1, 2));
  EXPECT_EQ(out, (std::vector<int32_t>{10, 10, 2, 2}));  // 2.5 -> 2
  // One scale serves every channel.
  Requantize(out.data(), in.data(), scales + 1, 0, 1.0f, 0, 1, Shape4(1, 4, 1, 1));
  EXPECT_EQ(out, (std::vector<int32_t>{2, 2, 2, 2}));
}

TEST(DequantizeKernel, SubtractsZeroPointThenScales) {
  const std::vector<uint8_t> in = {0, 128, 255};
  std::vector<float> out(3);
  Dequantize(out.data(), in.data(), 0.5f, 128, 3);
  EXPECT_EQ(out, (std::vector<float>{-64.0f, 0.0f, 63.5f}));
}

TEST(QuantizeKernelDeathTest, RefusesUnsupportedShapes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const float in[8] = {};
  int8_t out[8];
  const float scale = 1.0f;
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { Quantize(out, in, &scale, 0, 1, 0, ir::Shape{{2, 2, 2}, 3, 8}); }),
              ::testing::ContainsRegex("Unsupported combination on output shape rank and axis: 3, 0"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { Quantize(out, in, &scale, 0, 1, 2, Shape4(1, 2, 2, 2)); }),
              ::testing::ContainsRegex("Unsupported combination on output shape rank and axis: 4, 2"));
  const float two[] = {1.0f, 1.0f};
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { Quantize(out, in, two, 0, 2, 1, Shape4(1, 4, 1, 2)); }),
              ::testing::ContainsRegex("one per index \\(4\\)"));
}

}  // namespace
}  // namespace ruvo::execute::quantized_ops

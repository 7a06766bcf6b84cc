/*
 * Table-driven checks of integer arithmetic that replaces real scale factors. A ratio becomes a
 * significand and a power of two, wide integers are halved until they fit a bit width, and
 * requantised values are rescaled, rounded, offset by a zero point and saturated. The last test
 * covers the inputs refused with std::invalid_argument.
 */
#include "arithmetic/fixed_point.h"
#include "support/refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ruvo::execute::quantized_ops {
namespace {

// The significand's magnitude is a fraction in [0.5, 1) scaled by 2^(depth - 1), and the exponent
// restores the ratio: 3.0 is 0.75 * 2^2, so it shares the significand of 0.75. Zero has no such
// fraction and gives (0, 0).
TEST(FixedPoint, MultiplierShiftTable) {
  struct Case {
    double ratio;
    int depth;
    int32_t significand;
    int8_t exponent;
  };
  const Case cases[] = {
      {0.75, 27, 50331648, 0},      // 0.75 * 2^26
      {1.0, 27, 33554432, 1},       // 0.5 * 2^1
      {0.1, 16, 26214, -3},         // 0.8 * 2^15 = 26214.4
      {0.0, 27, 0, 0},
      {0.9999999999, 27, 1 << 25, 1},  // rounds up to 2^26, renormalised
      {0.5, 16, 1 << 14, 0},
      {-0.75, 27, -50331648, 0},
      {3.0, 27, 50331648, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ratio);
    const auto [significand, exponent] = GetFixedPointMultiplierShift(c.ratio, c.depth);
    EXPECT_EQ(significand, c.significand);
    EXPECT_EQ(exponent, c.exponent);
  }
}

TEST(FixedPoint, IntRenormTable) {
  struct Case {
    int64_t value;
    int bits;
    int64_t result;
    int added;
  };
  const Case cases[] = {
      {127, 8, 127, 0},    {-128, 8, -128, 0}, {255, 8, 128, 1},  // one above the range
      {-257, 8, -128, 1},  {1000, 8, 125, 3},  {128, 8, 64, 1},
      {-129, 8, -64, 1},   // (-129 + 1) >> 1: halves toward +inf
      {(int64_t{1} << 32) - 1, 32, int64_t{1} << 31, 1},
      {int64_t{1} << 40, 32, int64_t{1} << 30, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Starting at 4 tells adding to the caller's shift apart from overwriting it: 1000 in 8 bits
    // takes three halvings to 125, so the shift ends at 7.
    int shift = 4;
    EXPECT_EQ(IntRenorm(c.value, c.bits, &shift), c.result);
    EXPECT_EQ(shift, 4 + c.added);
  }
}

TEST(FixedPoint, HSwishRenormalisesBothSides) {
  int shift = 0;
  // The input drops by 2^2 to 2^25 while the clamped factor, min(2^27 + 10, 20) = 20, stays whole;
  // shift reports the two bits taken off.
  EXPECT_EQ(H_Swish(int64_t{1} << 27, 10, 20, &shift), int64_t{20} << 25);
  EXPECT_EQ(shift, 2);
  // Small values: plain x * clamp(x + 3, 0, 6).
  struct Case {
    int64_t x, want;
  };
  const Case cases[] = {{-5, 0}, {-3, 0}, {-1, -2}, {0, 0}, {2, 10}, {4, 24}, {100, 600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    shift = 0;
    EXPECT_EQ(H_Swish(c.x, 3, 6, &shift), c.want);
    EXPECT_EQ(shift, 0);
  }
}

TEST(FixedPoint, RequantizeValTable) {
  // The applied ratio is s_in / s_out, with the output scale listed first as in the calls.
  struct Case {
    int64_t value, z_in, z_out;
    double s_out, s_in;
    int extra, bits;
    int64_t want;
  };
  const Case cases[] = {
      {5, 0, 0, 2.0, 1.0, 0, 9, 3},       // 2.5 rounds toward +inf
      {-5, 0, 0, 2.0, 1.0, 0, 9, -2},     // -2.5 rounds toward +inf
      {7, 0, 0, 2.0, 1.0, 0, 9, 4},       // 3.5 -> 4
      {300, 0, 0, 1.0, 1.0, 0, 9, 255},   // saturates to 9 bits
      {-300, 0, 0, 1.0, 1.0, 0, 9, -256},
      {100, 0, 3, 1.0, 1.0, 5, 9, 103},   // equal scales ignore the extra shift
      {100, 0, 0, 4.0, 1.0, 2, 32, 100},  // 100 / 4 * 2^2, + half, floor of 100.5
      {10, 4, -1, 1.0, 0.5, 0, 9, 2},     // (10 - 4) * 0.5 - 1
      {123, 0, 7, 2.0, 0.0, 0, 9, 7},     // a zero ratio leaves the output zero point
      {int64_t{1} << 40, 0, 0, 1.0, 1.0, 0, 32, std::numeric_limits<int32_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HwRequantizeVal(c.value, c.z_in, c.z_out, c.s_out, c.s_in, 27, c.extra, c.bits),
              c.want);
    // The object form takes scales, depth and width once and the per-value arguments later; both
    // forms must agree on every row.
    EXPECT_EQ(HwRequantizer(c.s_out, c.s_in, 27, c.bits)(c.value, c.z_in, c.z_out, c.extra),
              c.want);
  }
}

TEST(FixedPointDeathTest, RefusesUnusableScales) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { GetFixedPointMultiplierShift(std::nan(""), 27); }),
              ::testing::ContainsRegex("ratio must be finite"));
  // The output scale is the divisor, so zero is refused here, although a zero input scale is
  // accepted in the table above.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { HwRequantizeVal(1, 0, 0, 0.0, 1.0, 27, 0, 9); }),
              ::testing::ContainsRegex("output scale must be finite"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { HwRequantizeVal(1, 0, 0, 1.0, INFINITY, 27, 0, 9); }),
              ::testing::ContainsRegex("input scale must be finite"));
  // 2^-140 is 0.5 * 2^-139, and -139 lies below the int8_t minimum of -128.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { GetFixedPointMultiplierShift(0x1p-140, 27); }),
              ::testing::ContainsRegex("exponent >= std::numeric_limits<int8_t>::min()"));
  // An exponent of 100 plus an extra shift of 20 would shift left by 120.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { HwRequantizeVal(1, 0, 0, 1.0, 0x1p99, 27, 20, 32); }),
              ::testing::ContainsRegex("left shift out of range"));
}

}  // namespace
}  // namespace ruvo::execute::quantized_ops

/*
 * Checks the integer logarithm helpers and rounding up to a multiple, concentrating on zero,
 * negative values and the limits of 64 bits.
 */
#include "vyn/ip-api/math_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

namespace ruvo::vyn {
namespace {

TEST(MathHelpers, Log2Table) {
  struct Case {
    int64_t x;
    int32_t ceil, up, floor;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Zero has fixed results: 0, 1 and -1. Log2Up matches Log2Ceil but never drops below 1 in these
  // rows. Negative inputs count as unsigned 64-bit patterns: -1 is 2^64 - 1, giving 64, 64 and 63,
  // while the minimum is exactly 2^63, giving 63 three times.
  const Case cases[] = {
      {0, 0, 1, -1},           {1, 0, 1, 0},          {2, 1, 1, 1},
      {3, 2, 2, 1},            {4, 2, 2, 2},          {5, 3, 3, 2},
      {4096, 12, 12, 12},      {4097, 13, 13, 12},    {7201, 13, 13, 12},
      {14401, 14, 14, 13},     {1LL << 31, 31, 31, 31}, {(1LL << 31) - 1, 31, 31, 30},
      {1LL << 32, 32, 32, 32}, {(1LL << 62) + 1, 63, 63, 62}, {kMax, 63, 63, 62},
      {-1, 64, 64, 63},        {-12345, 64, 64, 63},  {kMin, 63, 63, 63},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(Log2Ceil(c.x), c.ceil);
    EXPECT_EQ(Log2Up(c.x), c.up);
    EXPECT_EQ(Log2Floor(c.x), c.floor);
  }
}

TEST(MathHelpers, RoundUpTo) {
  EXPECT_EQ(RoundUpTo(0, 4096), 0);
  EXPECT_EQ(RoundUpTo(4096, 4096), 4096);
  EXPECT_EQ(RoundUpTo(4097, 4096), 8192);
  EXPECT_EQ(RoundUpTo(384, 256), 512);
  EXPECT_EQ(RoundUpTo(12345, 1), 12345);
}

TEST(MathHelpers, RoundUpToRefusesWhatWouldBeUndefined) {
  EXPECT_THROW(RoundUpTo(10, 0), std::invalid_argument);
  EXPECT_THROW(RoundUpTo(10, -4), std::invalid_argument);
  // The next multiple of 4096 would be 2^63, one past the largest value, so the call must throw
  // instead of overflowing.
  EXPECT_THROW(RoundUpTo(std::numeric_limits<int64_t>::max(), 4096), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::vyn

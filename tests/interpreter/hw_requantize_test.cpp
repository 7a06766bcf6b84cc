#include "interpreter/hw_requantize.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ruvo::execute::quantized_ops {
namespace {

TEST(HwRequantize, PerChannelWithShifts) {
  // Two channels of two elements; channel 0 halves, channel 1 keeps its scale.
  const ir::Shape shape{{1, 2, 1, 2}, 4, 4};
  std::vector<int64_t> data = {5, -5, 300, 7};
  const std::vector<int> shifts = {1, 0, 3, 0};
  const double scales[] = {1.0, 2.0};
  HwRequantize(data.data(), data.data(), scales, 0, 2.0, 1, 2, shape, 27, shifts);
  // 5 * 0.5 * 2 + 1 = 6; -2.5 -> -2, + 1; equal scales: 300 + 1 and 7 + 1.
  EXPECT_EQ(data, (std::vector<int64_t>{6, -1, 301, 8}));
}

}  // namespace
}  // namespace ruvo::execute::quantized_ops

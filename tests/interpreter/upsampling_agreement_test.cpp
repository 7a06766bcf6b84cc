// The 8-bit upsampling reads the source pixels and weights the float model
// reads, in every method and coordinate mode: on values the 8 bits hold
// exactly, nearest-neighbour gives the float result and bilinear differs by
// its two roundings only (columns, then rows).

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arithmetic/upsampling_entry.h"
#include "interpreter/op_fixture.h"
#include "interpreter/quantized_upsampling.h"

namespace ruvo::execute {
namespace {

ir::Shape Shape4(int32_t h, int32_t w) { return {{1, 1, h, w}, 4, h * w}; }

TEST(UpsamplingAgreement, IntegerReadsWhatTheFloatModelReads) {
  constexpr int32_t kH = 5, kW = 6;
  std::vector<uint8_t> bytes(kH * kW);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i * 89 + 17) % 256);
  const std::vector<float> values(bytes.begin(), bytes.end());
  // Whole ratios, others, one row, shrinking and ratios whose coordinates
  // fall on halves.
  const struct {
    int32_t h, w;
  } kSizes[] = {{10, 12}, {15, 18}, {7, 11}, {1, 4}, {9, 11}, {3, 4}, {13, 16}};
  for (const char* method : {"nearest_neighbor", "bilinear"}) {
    for (const char* mode : {"asymmetric", "half_pixel", "align_corners"}) {
      for (const auto& size : kSizes) {
        SCOPED_TRACE(std::string(method) + " " + mode + " " + std::to_string(size.h) + "x" + std::to_string(size.w));
        ruvo::test::OneNodeGraph g;
        const ir::Tensor x = g.Constant("x", {1, 1, kH, kW}, values);
        const std::vector<float> want =
            g.Run(ir::UpsamplingFp{x, method, mode, ruvo::test::MakeTensor("y", {1, 1, size.h, size.w})});
        std::vector<uint8_t> got(want.size());
        quantized_ops::Upsampling(got.data(), bytes.data(), Shape4(kH, kW), Shape4(size.h, size.w),
                                  quantized_ops::UpsamplingScale(kH, size.h, mode),
                                  quantized_ops::UpsamplingScale(kW, size.w, mode), mode, method);
        const float tolerance = std::string(method) == "nearest_neighbor" ? 0.0f : 1.0f;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_LE(std::fabs(got[i] - want[i]), tolerance) << "element " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ruvo::execute

#include "interpreter/quantized_upsampling.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <glog/logging.h>

#include "execute_util.h"
#include "interpreter/fixed_point.h"
#include "interpreter/integer_arith.h"
#include "interpreter/rank4_shape.h"

namespace ruvo::execute::quantized_ops {
namespace {

constexpr int kUpsamplingDepth = 16;

struct Interpolation {
  int64_t lower = 0;
  int64_t upper = 0;
  int32_t multiplier = 0;
  int8_t shift = 0;

  // a + (b - a) * fraction in fixed point, rounding half up.
  int64_t operator()(int64_t a, int64_t b) const {
    const int total_right_shift = 15 - shift;
    CHECK(total_right_shift > 0) << "fixed point right shift: " << total_right_shift;
    return a + (((b - a) * multiplier + (int64_t{1} << (total_right_shift - 1))) >>
                total_right_shift);
  }
};

std::vector<Interpolation> Table(int64_t out, int64_t in, float scale, const std::string& mode,
                                 const std::string& method) {
  const bool nearest = method == "nearest_neighbor";
  if (!nearest && method != "bilinear" && method != "linear") {
    throw std::runtime_error("Unknown upsampling method: " + method);
  }
  std::vector<Interpolation> table(static_cast<size_t>(std::max<int64_t>(out, 0)));
  for (int64_t i = 0; i < out; ++i) {
    const float d = mode == "half_pixel"
                        ? static_cast<float>((static_cast<double>(i) + 0.5) *
                                                 static_cast<double>(scale) -
                                             0.5)
                        : static_cast<float>(i) * scale;
    const int64_t lo = SaturatingTruncate<int64_t>(std::floor(d));
    const int64_t hi = SaturatingTruncate<int64_t>(std::ceil(d));
    const float above = d - std::floor(d);
    const double fraction = nearest ? (above <= 0.5f ? 0.0 : 1.0) : static_cast<double>(above);
    Interpolation& e = table[i];
    std::tie(e.multiplier, e.shift) = GetFixedPointMultiplierShift(fraction, kUpsamplingDepth);
    e.lower = std::clamp<int64_t>(lo, 0, in - 1);
    e.upper = std::clamp<int64_t>(hi, 0, in - 1);
  }
  return table;
}

}  // namespace

float UpsamplingScale(int32_t in, int32_t out, const std::string& coordinate_transformation_mode) {
  if (coordinate_transformation_mode == "align_corners") {
    // One output row sits on the first input row.
    if (out == 1) return 0.0f;
    return static_cast<float>(in - 1) / static_cast<float>(out - 1);
  }
  return static_cast<float>(in) / static_cast<float>(out);
}

template <typename T>
void Upsampling(T* output, const T* input, const ir::Shape& in_shape, const ir::Shape& out_shape,
                float row_scale, float col_scale, const std::string& coordinate_transformation_mode,
                const std::string& method) {
  CheckRank4(in_shape);
  CheckRank4(out_shape);
  const auto& in = in_shape.shape;
  const auto& out = out_shape.shape;
  CHECK(in[0] == out[0] && in[1] == out[1]) << "upsampling keeps batch and channels";
  CHECK(ElementCount(out_shape) == 0 || (in[2] > 0 && in[3] > 0))
      << "upsampling needs a non-empty input";
  const auto rows = Table(out[2], in[2], row_scale, coordinate_transformation_mode, method);
  const auto cols = Table(out[3], in[3], col_scale, coordinate_transformation_mode, method);
  CHECK(input);
  const int64_t cin = in[1], hin = in[2], win = in[3];
  ForEachOutputElement(output, out_shape,
                       [&](uint64_t n, uint64_t c, uint64_t oy, uint64_t ox, uint64_t) {
                         const T* plane = input + (static_cast<int64_t>(n) * cin +
                                                   static_cast<int64_t>(c)) * hin * win;
                         const Interpolation& r = rows[oy];
                         const Interpolation& k = cols[ox];
                         const auto p = [&](int64_t y, int64_t x) -> int64_t {
                           return plane[y * win + x];
                         };
                         const int64_t top = k(p(r.lower, k.lower), p(r.lower, k.upper));
                         const int64_t bottom = k(p(r.upper, k.lower), p(r.upper, k.upper));
                         return Saturate<T>(r(top, bottom));
                       });
}

template void Upsampling<int8_t>(int8_t*, const int8_t*, const ir::Shape&, const ir::Shape&,
                                 float, float, const std::string&, const std::string&);
template void Upsampling<uint8_t>(uint8_t*, const uint8_t*, const ir::Shape&, const ir::Shape&,
                                  float, float, const std::string&, const std::string&);

}  // namespace ruvo::execute::quantized_ops

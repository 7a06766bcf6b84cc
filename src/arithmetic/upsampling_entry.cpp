/*
 * Maps an output position on one axis to two source positions and a fixed-point blend weight.
 * UpsamplingScale gives the distance between neighbouring outputs, ComputeUpsamplingEntry turns it
 * into an entry, and InterpolateFixedPoint blends values with a weight and shift of that form. The
 * first two must get the same mode, or scale and coordinate disagree.
 */
#include "arithmetic/upsampling_entry.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "arithmetic/fixed_point.h"
#include "arithmetic/integer_arith.h"
#include "ir/internal_check.h"

namespace ruvo::execute::quantized_ops {

UpsamplingMethod ParseUpsamplingMethod(const std::string& method) {
  if (method == "nearest_neighbor") return UpsamplingMethod::kNearestNeighbor;
  if (method == "bilinear" || method == "linear") return UpsamplingMethod::kLinear;
  throw std::runtime_error("Unknown upsampling method: " + method);
}

float UpsamplingScale(int32_t in, int32_t out, const std::string& coordinate_transformation_mode) {
  if (coordinate_transformation_mode == "align_corners") {
    // One output row sits on the first input row.
    if (out == 1) return 0.0f;
    return static_cast<float>(in - 1) / static_cast<float>(out - 1);
  }
  return static_cast<float>(in) / static_cast<float>(out);
}

int64_t InterpolateFixedPoint(int64_t a, int64_t b, int32_t weight, int shift) {
  // A weight of one half is 16384 with shift 0: from 10 to 20 the step is (163840 + 16384) >> 15 =
  // 5, giving 15.
  const auto half = static_cast<int64_t>(uint64_t{1} << ((14 - shift) & 63));
  const int64_t step = WrapAdd(WrapMul<int64_t>(WrapSub(b, a), weight), half) >> ((15 - shift) & 63);
  return WrapAdd(a, step);
}

UpsamplingEntry ComputeUpsamplingEntry(int64_t i, int64_t in, float scale, const std::string& mode,
                                       UpsamplingMethod method) {
  RUVO_CHECK_GE(in, 1) << "upsampling needs a non-empty input axis";
  const float x = mode == "half_pixel" ? static_cast<float>((static_cast<double>(i) + 0.5) *
                                                                static_cast<double>(scale) -
                                                            0.5)
                                       : static_cast<float>(i) * scale;
  const float above = x - std::floor(x);
  const bool round_up = mode == "align_corners" && above >= 0.5f;
  // Nearest-neighbour reuses the blend: weight 0 selects lower and weight 1 selects upper.
  const double weight = method == UpsamplingMethod::kNearestNeighbor ? (round_up ? 1.0 : 0.0)
                                                                     : static_cast<double>(above);
  UpsamplingEntry e;
  // Half-pixel coordinates can fall outside the input: at scale 0.5, position 0 maps to -0.25, and
  // both neighbours clamp to 0, so the weight of 0.75 has no effect.
  e.lower = std::clamp<int64_t>(SaturatingTruncate<int64_t>(std::floor(x)), 0, in - 1);
  e.upper = std::clamp<int64_t>(SaturatingTruncate<int64_t>(std::ceil(x)), 0, in - 1);
  std::tie(e.multiplier, e.exponent) = GetFixedPointMultiplierShift(weight, kUpsamplingDepth);
  return e;
}

}  // namespace ruvo::execute::quantized_ops

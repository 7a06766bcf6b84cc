#pragma once
// One output position of an upsampling axis: the two source positions it
// blends and the blend weight in 16-bit fixed point. The interpreter and the
// accelerator's interpolation tables both come from here, so they agree.

#include <cstdint>
#include <string>

namespace ruvo::execute::quantized_ops {

// Depth of the weight's fixed-point multiplier.
inline constexpr int kUpsamplingDepth = 16;

enum class UpsamplingMethod { kNearestNeighbor, kLinear };

// Throws std::runtime_error "Unknown upsampling method: " for a method other
// than "nearest_neighbor", "bilinear" and "linear".
UpsamplingMethod ParseUpsamplingMethod(const std::string& method);

// The source-to-output scale of one axis: (in - 1) / (out - 1) under
// "align_corners" (0 for an output of one), else in / out.
float UpsamplingScale(int32_t in, int32_t out, const std::string& coordinate_transformation_mode);

// weight = multiplier * 2^(exponent - 15), in [0, 1].
struct UpsamplingEntry {
  int64_t lower = 0;  // floor of the source coordinate, clamped to the input
  int64_t upper = 0;  // its ceiling, clamped likewise
  int32_t multiplier = 0;
  int8_t exponent = 0;
};

// a + (b - a) * weight / 2^(15 - shift), the quotient rounded half up, in
// wrapping 64-bit arithmetic; shift counts are taken modulo 64.
int64_t InterpolateFixedPoint(int64_t a, int64_t b, int32_t weight, int shift);

// The entry of output position i on an axis of `in` input positions (at
// least 1) whose source-to-output scale is `scale` (UpsamplingScale), under
// coordinate transformation `mode`. Nearest-neighbour picks the floor of the
// source coordinate, rounded half up instead under "align_corners", as the
// float model does.
UpsamplingEntry ComputeUpsamplingEntry(int64_t i, int64_t in, float scale, const std::string& mode,
                                       UpsamplingMethod method);

}  // namespace ruvo::execute::quantized_ops

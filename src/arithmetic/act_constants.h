#pragma once
// The act unit's fixed-point depth and its hard-swish constants, which the
// act layers evaluate with and the layer parameters are derived from.

#include <cstdint>

namespace ruvo::execute::interpreter {

// Depth of every act-layer fixed-point multiplier.
inline constexpr int kActDepth = 27;
// The hard-swish factor of both act units.
inline constexpr double kOneSixth = 1.0 / 6.0;

// round(k / scale + zero_point) in single precision, halves away from zero,
// saturated to int32.
int32_t HardSwishConstant(float k, double scale, int32_t zero_point);

}  // namespace ruvo::execute::interpreter

#pragma once
// Host conversions between float and integer tensors and between integer
// scales: quantize (halves away from zero), dequantize, and requantize (ties
// to even), in floating-point host arithmetic rather than the accelerator's
// fixed point. Values out of the target range saturate; NaN becomes 0.

#include <cstdint>

#include "ir/types.h"

namespace ruvo::execute::quantized_ops {

// Throws std::invalid_argument unless a per-index scale list (more than one
// scale) covers every index along an axis of `extent`.
void CheckScaleCount(int n_scales, int64_t extent);

// Throws std::invalid_argument for what Quantize cannot walk: a rank other
// than 1, 2 or 4 (axis 0 or 1), fewer dims than the rank, or fewer scales
// than the axis needs.
void CheckQuantizeShape(int n_scales, int axis, const ir::Shape& shape);

// out = roundf(in / s + z), saturated to T. The scale is scales[0] when
// n_scales is 1, else per element (rank 1), per column (rank 2, the axis not
// consulted), or per batch (rank 4, axis 0) or channel (rank 4, axis 1).
// Refuses (CheckQuantizeShape) other ranks and axes, or fewer scales than the
// axis needs.
template <typename T>
void Quantize(T* output, const float* input, const float* scales, int zero_point, int n_scales,
              int axis, const ir::Shape& shape);

// out[i] = float(q[i] - z) * s, over an OpenMP team.
template <typename T>
void Dequantize(float* output, const T* input, float scale, int zero_point, uint64_t count);

// out = nearest-even((q - z_in) * (s_in[c] / s_out)) + z_out, saturated to Out,
// over a rank-4 shape; s_in[c] is the channel's scale or scales[0].
template <typename In, typename Out>
void Requantize(Out* output, const In* input, const float* input_scales, int z_in,
                float output_scale, int z_out, int n_scales, const ir::Shape& shape);

}  // namespace ruvo::execute::quantized_ops

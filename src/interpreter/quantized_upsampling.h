#pragma once
// Upsampling of stored 8-bit values by nearest-neighbour or bilinear
// interpolation in the accelerator's fixed point: one (lower, upper,
// multiplier, shift) entry per output row and per output column, then three
// interpolations per element, rounding half up.

#include <string>

#include "ir/types.h"

namespace ruvo::execute::quantized_ops {

// Throws std::runtime_error "Unknown upsampling method: " for a method other
// than "nearest_neighbor", "bilinear" and "linear", before writing. Fatal
// unless both shapes are rank 4 with the same batch and channels and a
// non-empty output has a non-empty input.
template <typename T>
void Upsampling(T* output, const T* input, const ir::Shape& in_shape, const ir::Shape& out_shape,
                float row_scale, float col_scale, const std::string& coordinate_transformation_mode,
                const std::string& method);

}  // namespace ruvo::execute::quantized_ops

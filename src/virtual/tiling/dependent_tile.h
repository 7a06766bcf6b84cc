#pragma once
// The input rectangle an operator with a window reads for one output pixel,
// and the source rectangle an upsampling reads for an output tile. x is the
// column, y the row; coordinates may lie outside the input (padding).

#include <cstdint>

#include "ir/operators.h"
#include "ir/tile.h"

namespace ruvo::compile {

Tile DependentTile(const ir::QuantizedConv2d& op, int32_t x, int32_t y);
Tile DependentTile(const ir::MaxPool2d& op, int32_t x, int32_t y);
// A transposed convolution's output pixel may get no input pixel at all (a
// kernel narrower than the stride): the result then has its start past its
// end, so it is built unchecked. Throws std::invalid_argument for a stride
// below 1.
Tile DependentTile(const ir::QuantizedTransConv2d& op, int32_t x, int32_t y);

// The source rows and columns the interpolation of `out` reads: the low
// source position of the first row and column to the high one of the last,
// each kept inside the input. Throws std::out_of_range for a tensor without
// height and width.
Tile UpsamplingSourceTile(const ir::Upsampling& op, const Tile& out);

}  // namespace ruvo::compile

#pragma once
// Checked reads and builds of shapes, for passes that size new tensors and
// constants from the model's own dimensions.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/types.h"

namespace ruvo::compile {

// dims[axis] of the tensor. Throws std::out_of_range when the tensor has no
// such axis, std::invalid_argument when the dimension is negative.
int32_t Dim(const ir::Tensor& tensor, size_t axis);

// A shape of rank dims.size() with its element count. Throws
// std::invalid_argument for a negative dimension or a count beyond 32 bits.
ir::Shape ShapeOf(const std::vector<int32_t>& dims);

}  // namespace ruvo::compile

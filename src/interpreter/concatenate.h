#pragma once
// Concatenation along the channel axis, values copied unchanged.

#include <vector>

#include "ir/types.h"

namespace ruvo::execute::interpreter {

// One input of a concatenation: its buffer and its tensor.
template <typename T>
struct ConcatInput {
  const T* data;
  const ir::Tensor* tensor;
};

// For every batch item, the channel blocks of the inputs in order. An internal error when
// heights, widths or batches differ or the channels do not add up to the
// output's; throws std::out_of_range for shapes with fewer than four dims.
template <typename T>
void Concatenate(T* output, const std::vector<ConcatInput<T>>& inputs, const ir::Shape& out_shape);

}  // namespace ruvo::execute::interpreter

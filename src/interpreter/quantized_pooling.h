#pragma once
// Max pooling of stored 8-bit values, without dequantising: positions in the
// padding are skipped, and an all-padding window gives the type's minimum.

#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// Fatal unless input and output are rank 4 with the same batch and channels.
template <typename T>
void MaxPool2dQuantized(T* output, const T* input, const ir::MaxPool2d& node);

}  // namespace ruvo::execute::interpreter

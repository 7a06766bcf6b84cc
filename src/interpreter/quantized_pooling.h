#pragma once
// Max pooling of stored 8-bit values, without dequantising: positions in the
// padding are skipped, and an all-padding window gives the type's minimum.

#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// Fatal unless input and output are rank 4 with the same batch and channels,
// kernel and strides are positive and padding is not negative. Rows go
// through the CPU's vector instructions where it has them, unless `vectors`
// is false: the plain loops give the same values.
template <typename T>
void MaxPool2dQuantized(T* output, const T* input, const ir::MaxPool2d& node, bool vectors = true);

}  // namespace ruvo::execute::interpreter

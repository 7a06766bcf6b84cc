#pragma once
// The geometry checks of the (de)convolution and pooling records that the
// kernels and oneDNN walk by their dims: what a record must satisfy before a
// kernel may index its buffers.

#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// Throws std::invalid_argument naming the node unless: input, weights and
// output are rank 4; groups of at least 1 divide the input and output
// channels; outputChannels is the output's channel count; the weights hold
// outputChannels x (input channels / groups) kernels of positive size (the
// four dims in that order when ungrouped); the batch is kept; strides and
// dilations are positive and padding is not negative; and the output's height
// and width follow from the input's: (in + pads - dilated kernel) / stride + 1,
// with the roles of input and output swapped for a transposed convolution.
template <typename Node>
void CheckConvGeometry(const Node& node);

// The same for pooling: rank-4 input and output of one type, batch and
// channels kept, positive kernel and strides, padding not negative and below
// the kernel, and the output's height and width as above.
void CheckPoolingGeometry(const ir::MaxPool2d& node);

}  // namespace ruvo::execute::interpreter

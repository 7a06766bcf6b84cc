#pragma once
// Folds each quantized convolution's input zero point into its bias: the
// accelerator sums weight times stored input, so every output channel's bias
// loses zero point times the sum of that channel's weights.

#include "ir/graph.h"

namespace ruvo::compile {

// Every BiasAdd of an Int32 constant that reads a QuantizedConv2d, however
// many read one convolution; the bias keeps its id, the convolution its
// zero-point tensor. Throws
// std::invalid_argument when the convolution's weights or input zero point
// are not constants, or the bias constant is also read by another node
// (correcting it would change that reader); std::out_of_range as UpdateBias.
ir::InternalModule PassUpdateBias(const ir::InternalModule& mod);

// bias[i] - z * sum of channel i's weights, in wrapping 32-bit arithmetic,
// z the first zero-point value; values past the channel count are kept.
// Throws std::invalid_argument for weights without output channels and
// std::out_of_range for too few weight, bias or zero-point values.
ir::Int32VecConstant UpdateBias(const ir::Int8VecConstant& weights, const ir::Int32VecConstant& bias,
                                const ir::Int32VecConstant& zero_point);

}  // namespace ruvo::compile

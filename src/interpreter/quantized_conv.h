#pragma once
// The quantized convolution as a pure integer computation: 8-bit inputs and
// signed 8-bit weights with their zero points in, raw 32-bit accumulators
// out (bias, requantisation and activation are later nodes). Two ways give
// the same sums: the interpreter's own exact kernel (quantized_conv_kernel.h),
// and oneDNN's int8 convolution over a zero-point-padded input with the input
// zero point folded into a bias; here are the checks and the bias.

#include <cstdint>
#include <vector>

#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// Throws std::invalid_argument unless the record describes a convolution
// whose every read stays inside its buffers (CheckConvGeometry) with 8-bit
// input, Int8 weights, an Int32 output and input channels = groups * weight
// channels.
void CheckQuantizedConvGeometry(const ir::QuantizedConv2d& node);

// Whether oneDNN computes the node: a zero weight zero point, and an
// ungrouped or depthwise convolution. The caller also needs oneDNN to be
// exact on this host (OneDnnInt8ConvIsExact).
bool QuantizedConvFitsOneDnn(const ir::QuantizedConv2d& node, int32_t weight_zero_point);

// bias[oc] = -izp * (sum of output channel oc's weights), wrapping in 32 bits,
// channels spread over an OpenMP team.
std::vector<int32_t> ZeroPointCompensation(const int8_t* weights, int64_t out_channels,
                                           int64_t weights_per_channel, int32_t input_zero_point);

}  // namespace ruvo::execute::interpreter

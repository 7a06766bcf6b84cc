/*
 * Checks a quantized convolution record, tells whether oneDNN can take it and computes the bias
 * that stands in for the input zero point. The bias rests on sum((x - izp) * w) = sum(x * w) - izp
 * * sum(w). It is therefore right only if each tap outside the input reads izp, not 0.
 */
#include "interpreter/quantized_conv.h"

#include <algorithm>

#include "arithmetic/integer_arith.h"
#include "interpreter/conv_geometry.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {

void CheckQuantizedConvGeometry(const ir::QuantizedConv2d& node) {
  CheckConvGeometry(node);
  const auto& in = node.input.shape.shape;
  const auto& w = node.weights.shape.shape;
  const auto& out = node.output.shape.shape;
  RUVO_CHECK_INPUT(node.weights.type == ir::DataType::Int8 && node.output.type == ir::DataType::Int32,
                   "quantized convolution " << node.output.id
                                            << " needs Int8 weights and an Int32 output");
  RUVO_CHECK_INPUT(node.input.type == ir::DataType::Int8 || node.input.type == ir::DataType::UInt8,
                   "quantized convolution " << node.output.id << " needs an 8-bit input");
  // With 2 groups and weights of shape (8, 3, 3, 3) the input needs 6 channels. The product is
  // taken in 64 bits so that it cannot wrap into a match.
  RUVO_CHECK_INPUT(w[0] == out[1] && in[1] == int64_t{node.groups} * w[1],
                   "quantized convolution " << node.output.id
                                            << ": output channels, weights and input channels do "
                                               "not fit "
                                            << node.groups << " groups");
}

bool QuantizedConvFitsOneDnn(const ir::QuantizedConv2d& node, int32_t weight_zero_point) {
  if (weight_zero_point != 0) return false;
  // Depthwise means one input and one output channel per group; 8 groups with 16 outputs do not
  // qualify.
  const bool depthwise =
      node.groups == node.outputChannels && node.weights.shape.shape.at(1) == 1;
  return node.groups <= 1 || depthwise;
}

std::vector<int32_t> ZeroPointCompensation(const int8_t* weights, int64_t out_channels,
                                           int64_t weights_per_channel, int32_t input_zero_point) {
  std::vector<int32_t> bias(static_cast<size_t>(std::max<int64_t>(out_channels, 0)), 0);
  // Zero times any sum is zero, so the weights need not be read.
  if (input_zero_point == 0) return bias;
#pragma omp parallel for schedule(static)
  for (int64_t oc = 0; oc < out_channels; ++oc) {
    int32_t sum = 0;
    for (int64_t k = 0; k < weights_per_channel; ++k) {
      sum = WrapAdd<int32_t>(sum, weights[oc * weights_per_channel + k]);
    }
    // With a zero point of 3 and weights 1, 2 and -5 the sum is -2 and the bias 6.
    bias[oc] = WrapMul(WrapSub<int32_t>(0, input_zero_point), sum);
  }
  return bias;
}

}  // namespace ruvo::execute::interpreter

#pragma once
// The quantized convolution chain QuantizedConv2d, BiasAdd, Requantize, Clip,
// Cast that the lowering and the residual fix build: the form the act unit
// folds into one ActRegular. Names derive from one prefix so readers can tell
// the inserted chains apart.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/graph.h"

namespace ruvo::compile {

// The shape of the chain's scalar constants: no dimensions, one value.
ir::Shape ScalarShape();

// A scale tensor and its zero point.
struct QuantParams {
  ir::Tensor scale;
  ir::Tensor zero_point;
};

// The convolution's quantisation constants prefix "_is" (per input channel),
// "_iz", "_ws" (1.0) and "_wz" (0), added in that order.
struct ConvQuantization {
  QuantParams input;
  QuantParams weight;
};
ConvQuantization AddConvQuantization(ir::InternalGraph& graph, const std::string& prefix,
                                     const std::vector<float>& input_scales, int32_t input_zero_point);

// The requantize constants prefix "_ris" (per output channel), "_riz" (0),
// "_ros" and "_roz", added in that order.
struct RequantQuantization {
  QuantParams input;
  QuantParams output;
};
RequantQuantization AddRequantQuantization(ir::InternalGraph& graph, const std::string& prefix,
                                           const std::vector<float>& input_scales, float output_scale,
                                           int32_t output_zero_point);

struct ConvChain {
  std::string prefix;
  ir::Tensor input;
  ir::Tensor weights;
  ir::Tensor bias;
  ConvQuantization conv_quantization;
  RequantQuantization requant_quantization;
  int32_t groups = 1;
  int32_t output_channels = 0;
  ir::Tensor output;  // the Cast's output; its type chooses the clip range
};

// Appends QuantizedConv2d, Requantize, BiasAdd, Clip and Cast in that order
// (the Requantize before its BiasAdd: the passes that build chains sort the
// graph afterwards). The Int32 tensors between them are prefix "_out",
// "_bias_out", "_req" and "_clip", all of the output's shape.
void AppendConvChain(ir::InternalGraph& graph, const ConvChain& chain);

}  // namespace ruvo::compile

/*
 * Adds the constants and the five operators of a quantized convolution chain to a graph. A caller
 * first creates the constants with AddConvQuantization and AddRequantQuantization, then passes the
 * tensors they return to AppendConvChain inside a ConvChain. Operators are linked purely by tensor
 * ids.
 */
#include "virtual/rewrite/conv_chain.h"

#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {

using ir::DataType;
using ir::Tensor;

ir::Shape ScalarShape() { return ir::Shape{{}, 0, 1}; }

namespace {

// The shape has one dimension, the number of scales, even when there is just one; AddScalar has
// none.
Tensor AddScales(ir::InternalGraph& graph, const std::string& name, const std::vector<float>& scales) {
  return graph.Add<ir::FloatVecConstant>(name, DataType::Float32,
                                         ShapeOf({static_cast<int32_t>(scales.size())}), scales);
}

// The type of `value` picks the overload and with it the constant's kind: float here, Int32 below.
Tensor AddScalar(ir::InternalGraph& graph, const std::string& name, float value) {
  return graph.Add<ir::FloatVecConstant>(name, DataType::Float32, ScalarShape(), std::vector<float>{value});
}

Tensor AddScalar(ir::InternalGraph& graph, const std::string& name, int32_t value) {
  return graph.Add<ir::Int32VecConstant>(name, DataType::Int32, ScalarShape(), std::vector<int32_t>{value});
}

}  // namespace

// Ids come from the prefix alone, so each chain in a graph needs its own; Relations would keep
// only the last node of a repeated id.
ConvQuantization AddConvQuantization(ir::InternalGraph& graph, const std::string& prefix,
                                     const std::vector<float>& input_scales, int32_t input_zero_point) {
  ConvQuantization q;
  q.input.scale = AddScales(graph, prefix + "_is", input_scales);
  q.input.zero_point = AddScalar(graph, prefix + "_iz", input_zero_point);
  q.weight.scale = AddScalar(graph, prefix + "_ws", 1.0f);
  q.weight.zero_point = AddScalar(graph, prefix + "_wz", int32_t{0});
  return q;
}

RequantQuantization AddRequantQuantization(ir::InternalGraph& graph, const std::string& prefix,
                                           const std::vector<float>& input_scales, float output_scale,
                                           int32_t output_zero_point) {
  RequantQuantization q;
  q.input.scale = AddScales(graph, prefix + "_ris", input_scales);
  q.input.zero_point = AddScalar(graph, prefix + "_riz", int32_t{0});
  q.output.scale = AddScalar(graph, prefix + "_ros", output_scale);
  q.output.zero_point = AddScalar(graph, prefix + "_roz", output_zero_point);
  return q;
}

void AppendConvChain(ir::InternalGraph& graph, const ConvChain& chain) {
  const ir::Shape& shape = chain.output.shape;
  const Tensor conv_out{DataType::Int32, shape, chain.prefix + "_out"};
  const Tensor bias_out{DataType::Int32, shape, chain.prefix + "_bias_out"};
  const Tensor req_out{DataType::Int32, shape, chain.prefix + "_req"};
  const Tensor clip_out{DataType::Int32, shape, chain.prefix + "_clip"};

  ir::QuantizedConv2d conv;
  // Dilations, padding and strides are fixed, and the output shape is taken from the chain without
  // being compared with the weights.
  conv.dilations = {1, 1};
  conv.padding = {0, 0, 0, 0};
  conv.strides = {1, 1};
  conv.groups = chain.groups;
  conv.outputChannels = chain.output_channels;
  conv.input = chain.input;
  conv.weights = chain.weights;
  conv.input_scale = chain.conv_quantization.input.scale;
  conv.input_zero_point = chain.conv_quantization.input.zero_point;
  conv.weight_scale = chain.conv_quantization.weight.scale;
  conv.weight_zero_point = chain.conv_quantization.weight.zero_point;
  conv.output = conv_out;

  const auto& rq = chain.requant_quantization;
  const ir::Requantize requantize{bias_out,           rq.input.scale,           rq.input.zero_point,
                                  rq.output.scale,    rq.output.zero_point,     req_out};
  // Int8 clips to -128..127; any other output type gets 0..255.
  const bool is_int8 = chain.output.type == DataType::Int8;
  const ir::Clip clip{is_int8 ? -128.0f : 0.0f, is_int8 ? 127.0f : 255.0f, req_out, clip_out};

  // With prefix "p" data flows p_out, p_bias_out, p_req, p_clip, output, so the Requantize added
  // here reads a tensor that the next operator produces.
  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(requantize);
  graph.operators.emplace_back(ir::BiasAdd{conv_out, chain.bias, bias_out});
  graph.operators.emplace_back(clip);
  // The Cast writes the caller's own output tensor, so ops that read that id need no change.
  graph.operators.emplace_back(ir::Cast{clip_out, chain.output});
}

}  // namespace ruvo::compile

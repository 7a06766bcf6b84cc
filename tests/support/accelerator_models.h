#pragma once
// Small quantized host models for the accelerator compile: chains of 3x3
// convolutions, each requantized to UInt8 and clipped at its zero point
// (a ReLU, as the quantizer writes it), and a model that only passes its
// input through.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/ir.h"

namespace ruvo::compile::testing {

inline ir::Tensor Tensor(const std::string& id, std::vector<int32_t> dims, ir::DataType type) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

// x [1, channels, side, side] UInt8 (scale 0.5, zero point 3) through
// `layers` convolutions of `channels` outputs, padding 1, each with its ReLU
// and a requantisation scale per output channel.
inline ir::Module ConvReluChain(int32_t layers = 1, int32_t channels = 16, int32_t side = 8,
                                const std::string& name = "net") {
  ir::Graph g;
  const auto f32 = [&](const std::string& id, float v) {
    const ir::Tensor t = Tensor(id, {1}, ir::DataType::Float32);
    g.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  };
  const auto i32 = [&](const std::string& id, int32_t v) {
    const ir::Tensor t = Tensor(id, {1}, ir::DataType::Int32);
    g.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  };
  const std::vector<int32_t> dims{1, channels, side, side};
  ir::Tensor x = Tensor("x", dims, ir::DataType::UInt8);
  g.operators.emplace_back(ir::Var{x});
  g.qparams["x"] = {{0.5f, 3}};
  for (int32_t k = 0; k < layers; ++k) {
    const std::string n = std::to_string(k);
    std::vector<int8_t> w(static_cast<size_t>(channels * channels * 9));
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(static_cast<int>((i * 7 + 3 + k) % 11) - 5);
    const ir::Tensor weights = Tensor("w" + n, {channels, channels, 3, 3}, ir::DataType::Int8);
    g.operators.emplace_back(ir::Int8VecConstant{w, weights});
    ir::QuantizedConv2d conv{};
    conv.dilations = {1, 1};
    conv.padding = {1, 1, 1, 1};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = channels;
    conv.input = x;
    conv.weights = weights;
    conv.input_scale = f32("xs" + n, 0.5f);
    conv.input_zero_point = i32("xz" + n, 3);
    conv.weight_scale = f32("ws" + n, 0.02f);
    conv.weight_zero_point = i32("wz" + n, 0);
    conv.output = Tensor("acc" + n, dims, ir::DataType::Int32);
    g.operators.emplace_back(conv);
    const ir::Tensor requantized = Tensor("rq" + n, dims, ir::DataType::UInt8);
    std::vector<float> channel_scales(static_cast<size_t>(channels));
    for (int32_t c = 0; c < channels; ++c) channel_scales[c] = 0.01f * static_cast<float>(1 + c % 3);
    const ir::Tensor accumulator_scale = Tensor("as" + n, {channels}, ir::DataType::Float32);
    g.operators.emplace_back(ir::FloatVecConstant{channel_scales, accumulator_scale});
    g.operators.emplace_back(ir::Requantize{conv.output, accumulator_scale, i32("az" + n, 0),
                                            f32("ys" + n, 0.5f), i32("yz" + n, 3), requantized});
    const ir::Tensor y = Tensor("y" + n, dims, ir::DataType::UInt8);
    g.operators.emplace_back(ir::Clip{3.0f, 255.0f, requantized, y});
    g.qparams[conv.output.id] = {{0.01f, 0}};
    g.qparams[requantized.id] = {{0.5f, 3}};
    g.qparams[y.id] = {{0.5f, 3}};
    x = y;
  }
  g.operators.emplace_back(ir::OutputNode{{x}});
  ir::Module m;
  m.functions[name] = g;
  return m;
}

// The output is the input: no accelerator code at all. Its bytes pass as
// they are; a quantized one would need a layer that reads it.
inline ir::Module PassThrough() {
  ir::Graph g;
  const ir::Tensor x = Tensor("x", {1, 16, 4, 4}, ir::DataType::UInt8);
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::OutputNode{{x}});
  ir::Module m;
  m.functions["net"] = g;
  return m;
}

}  // namespace ruvo::compile::testing

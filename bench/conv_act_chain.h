/*
 * Builds a graph in memory in which each layer reads the activation result of the layer before it.
 * Four constants are made once and shared by all layers, while every layer gets its own weights.
 * Operators are appended in dependency order, so a tensor's producer stands ahead of its readers.
 */
#pragma once
// A chain of padded 3x3 convolutions (channels -> channels), each followed
// by an ActRegular, over batch x channels x side x side from the input "x";
// the outputs are "a0", "a1", ..., the last one the graph's output.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/graph.h"

namespace ruvo::bench {

inline ir::Tensor MakeTensor(const std::string& id, std::vector<int32_t> dims, ir::DataType type = ir::DataType::Int8) {
  // The product starts at 1, so empty dims give one element with rank 0; {2, 16, 8, 8} gives 2048.
  // It must fit in 32 bits.
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  // The rank is read before dims is moved into the shape.
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{type, ir::Shape{std::move(dims), rank, size}, id};
}

inline ir::InternalGraph ConvActChain(int layers, int32_t batch, int32_t channels, int32_t side) {
  ir::InternalGraph g;
  const ir::Tensor scale = MakeTensor("s", {1}, ir::DataType::Float32);
  const ir::Tensor zero_point = MakeTensor("z", {1}, ir::DataType::Int32);
  const ir::Tensor lane_scale = MakeTensor("ls", {channels}, ir::DataType::Float32);
  const ir::Tensor bias = MakeTensor("b", {channels}, ir::DataType::Int32);
  g.operators.emplace_back(ir::FloatVecConstant{{0.5f}, scale});
  g.operators.emplace_back(ir::Int32VecConstant{{0}, zero_point});
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(channels, 0.25f), lane_scale});
  g.operators.emplace_back(ir::Int32VecConstant{std::vector<int32_t>(channels, 1), bias});
  ir::Tensor in = MakeTensor("x", {batch, channels, side, side});
  g.operators.emplace_back(ir::Var{in});
  for (int i = 0; i < layers; ++i) {
    std::string weights = "w", conv_id = "c", act_id = "a";
    weights += std::to_string(i);
    conv_id += std::to_string(i);
    act_id += std::to_string(i);
    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    // Pads of 1 with a 3x3 kernel and stride 1 keep the side, side + 2 - 3 + 1, so one set of
    // dimensions serves every layer.
    conv.padding = {1, 1, 1, 1};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = channels;
    conv.input = in;
    conv.weights = MakeTensor(weights, {channels, channels, 3, 3});
    conv.input_scale = conv.weight_scale = scale;
    conv.input_zero_point = conv.weight_zero_point = zero_point;
    conv.output = MakeTensor(conv_id, {batch, channels, side, side}, ir::DataType::Int32);
    // The cast makes the product 64 bits wide before it grows: 16 channels need 16 * 16 * 9 = 2304
    // weights, all 1.
    g.operators.emplace_back(
        ir::Int8VecConstant{std::vector<int8_t>(static_cast<size_t>(channels) * channels * 9, 1), conv.weights});
    g.operators.emplace_back(conv);
    const ir::Tensor act = MakeTensor(act_id, {batch, channels, side, side});
    g.operators.emplace_back(
        ir::ActRegular{conv.output, bias, lane_scale, zero_point, scale, zero_point, act, -128, 127, 0.0, 2, 0.0});
    in = act;
  }
  // With zero layers the loop is skipped and the input "x" is itself the output.
  g.operators.emplace_back(ir::OutputNode{{in}});
  return g;
}

}  // namespace ruvo::bench

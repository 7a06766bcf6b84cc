// Subgraph compile of three padded 3x3 64 -> 64 convolutions, each followed
// by an ActRegular, over 4x64x224x224 on VYNK102L0001: tile limits 22 give
// 16 x 16 output tiles, accumulator tiles 8 x 8 in the small accumulator
// memory. Prints the time of one Compile (median of five) and the
// instructions it emits per second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ccfg.h"
#include "virtual/compile/compile.h"
#include "virtual/pass_compute_offsets.h"
#include "virtual/relations.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;

ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type = ir::DataType::Int8) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{type, ir::Shape{std::move(dims), rank, size}, id};
}

ir::InternalGraph ConvActChain(int layers, int32_t batch, int32_t channels, int32_t side) {
  ir::InternalGraph g;
  const ir::Tensor scale = Make("s", {1}, ir::DataType::Float32);
  const ir::Tensor zero_point = Make("z", {1}, ir::DataType::Int32);
  const ir::Tensor lane_scale = Make("ls", {channels}, ir::DataType::Float32);
  const ir::Tensor bias = Make("b", {channels}, ir::DataType::Int32);
  g.operators.emplace_back(ir::FloatVecConstant{{0.5f}, scale});
  g.operators.emplace_back(ir::Int32VecConstant{{0}, zero_point});
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(channels, 0.25f), lane_scale});
  g.operators.emplace_back(ir::Int32VecConstant{std::vector<int32_t>(channels, 1), bias});
  ir::Tensor in = Make("x", {batch, channels, side, side});
  g.operators.emplace_back(ir::Var{in});
  for (int i = 0; i < layers; ++i) {
    std::string weights = "w", conv_id = "c", act_id = "a";
    weights += std::to_string(i);
    conv_id += std::to_string(i);
    act_id += std::to_string(i);
    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {1, 1, 1, 1};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = channels;
    conv.input = in;
    conv.weights = Make(weights, {channels, channels, 3, 3});
    conv.input_scale = conv.weight_scale = scale;
    conv.input_zero_point = conv.weight_zero_point = zero_point;
    conv.output = Make(conv_id, {batch, channels, side, side}, ir::DataType::Int32);
    g.operators.emplace_back(
        ir::Int8VecConstant{std::vector<int8_t>(static_cast<size_t>(channels) * channels * 9, 1), conv.weights});
    g.operators.emplace_back(conv);
    const ir::Tensor act = Make(act_id, {batch, channels, side, side});
    g.operators.emplace_back(
        ir::ActRegular{conv.output, bias, lane_scale, zero_point, scale, zero_point, act, -128, 127, 0.0, 2, 0.0});
    in = act;
  }
  g.operators.emplace_back(ir::OutputNode{{in}});
  return g;
}

}  // namespace

int main() {
  constexpr int kLayers = 3, kRepeats = 5;
  constexpr int32_t kBatch = 4, kChannels = 64, kSide = 224;
  const ir::InternalGraph graph = ConvActChain(kLayers, kBatch, kChannels, kSide);
  const vyn::Arch arch = *vyn::Arch::FromString("arch: VYNK102L0001");
  const compile::CCfg cfg = *compile::CCfg::FromString(
      "max_tile_height: 22\nmax_tile_width: 22\nmax_acc_tile_height: 8\nmax_acc_tile_width: 8\n"
      "use_small_acc_mem: true");

  ir::InternalModule mod;
  mod.functions["main"] = graph;
  std::map<std::string, compile::SubGraphParameters> params;
  compile::passComputeParametersOffsets(mod, arch, cfg, {}, params);
  const compile::Relations rel(graph);
  const std::map<std::string, ir::Shape> in_shapes{{"x", Make("x", {kBatch, kChannels, kSide, kSide}).shape}};
  // Appended rather than "a" + number: GCC 12 warns falsely (-Wrestrict) on
  // the inlined insert at -O3.
  std::string out_id = "a";
  out_id += std::to_string(kLayers - 1);
  const std::map<std::string, ir::Shape> out_shapes{{out_id, in_shapes.at("x")}};

  std::vector<double> times;
  size_t instructions = 0;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto code = compile::Compile(arch, cfg, rel, params.at("main"), {{"x", 0}}, {{out_id, 0}}, in_shapes,
                                       out_shapes, 0, {});
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    instructions = code.size();
  }
  std::nth_element(times.begin(), times.begin() + kRepeats / 2, times.end());
  const double ms = times[kRepeats / 2];
  std::printf("subgraph compile: %zu instructions, %.1f ms per Compile, %.0f instructions per second\n",
              instructions, ms, instructions / (ms / 1000.0));
  return 0;
}

// Tile size search on a chain of ten padded 3x3 convolutions over 1x8x128x128,
// limits 64 / 64 / 512: the search iterations, the time of one GetTileSize and
// of one of its GetDependencies rounds on average.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "config/ccfg.h"
#include "ir/relations.h"
#include "virtual/tiling/tile_size.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;

ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type = ir::DataType::Int8) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{type, ir::Shape{std::move(dims), rank, size}, id};
}

ir::InternalGraph ConvChain(int layers, int32_t side) {
  ir::InternalGraph g;
  const ir::Tensor scale = Make("s", {1}, ir::DataType::Float32);
  const ir::Tensor zero_point = Make("z", {1}, ir::DataType::Int32);
  g.operators.emplace_back(ir::FloatVecConstant{{1.0f}, scale});
  g.operators.emplace_back(ir::Int32VecConstant{{0}, zero_point});
  ir::Tensor in = Make("x", {1, 8, side, side});
  g.operators.emplace_back(ir::Var{in});
  for (int i = 0; i < layers; ++i) {
    // Appended rather than "w" + number: GCC 12 warns falsely (-Wrestrict) on
    // the inlined insert at -O3.
    std::string weights = "w", output = "c";
    weights += std::to_string(i);
    output += std::to_string(i);
    ir::QuantizedConv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {1, 1, 1, 1};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = 8;
    conv.input = in;
    conv.weights = Make(weights, {8, 8, 3, 3});
    conv.input_scale = conv.weight_scale = scale;
    conv.input_zero_point = conv.weight_zero_point = zero_point;
    conv.output = Make(output, {1, 8, side, side});
    g.operators.emplace_back(ir::Int8VecConstant{{}, conv.weights});
    g.operators.emplace_back(conv);
    in = conv.output;
  }
  g.operators.emplace_back(ir::OutputNode{{in}});
  return g;
}

}  // namespace

int main() {
  constexpr int kLayers = 10, kRepeats = 5;
  constexpr int32_t kSide = 128, kLimit = 64, kArea = 512;
  const compile::Relations rel(ConvChain(kLayers, kSide));
  vyn::Arch arch = *vyn::Arch::FromString("arch: VYNK101S0001");
  arch.max_tile_height = arch.max_tile_width = kLimit;
  arch.data_mem_bank_size = arch.acc_mem_bank_size = kArea;
  const compile::CCfg cfg = *compile::CCfg::FromString("max_tile_height: 64\nmax_tile_width: 64");

  std::vector<double> times;
  std::optional<compile::TileSizes> sizes;
  for (int i = 0; i < kRepeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sizes = compile::GetTileSize(rel, arch, cfg);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + kRepeats / 2, times.end());
  const double call_ms = times[kRepeats / 2];
  if (!sizes) {
    std::printf("tile size search: no tile size fits\n");
    return 1;
  }
  const auto [h, w] = sizes->begin()->second;
  // One output whose sides stay above 1: every failing iteration lowers one
  // side by one, and the last iteration passes.
  const int iterations = 2 * kLimit - (h + w) + 1;
  std::printf("tile size search, %d x 3x3 conv, %dx%d, limits %d/%d/%d: tile (%d, %d)\n", kLayers, kSide,
              kSide, kLimit, kLimit, kArea, h, w);
  std::printf("  iterations %d, %.1f ms per call, %.2f ms per GetDependencies\n", iterations, call_ms,
              call_ms / iterations);
  return 0;
}

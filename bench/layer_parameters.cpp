// Layer parameter pass over ten 3x3 512->512 convolutions, each with its
// ActRegular (23.6 M weights), for Horizontal and Vertical weight loading.
// Prints the median time and millions of weights laid out per second.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "config/ccfg.h"
#include "virtual/passes/pass_compute_offsets.h"

namespace {

using namespace ruvo;

// The element count and rank are read before dims is moved from; reordering these steps would read
// an emptied vector.
ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type) {
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

constexpr int32_t kC = 512, kLayers = 10;
// 10 * 512 * 512 * 9 = 23,592,960 weights. The braces make the first factor 64-bit, so the whole
// product is computed in that width.
constexpr int64_t kWeights = int64_t{kLayers} * kC * kC * 9;

// The layers share one zero point, one scale, one bias table and one table of 512 act scales; just
// the weights are separate per layer, so they make up nearly all of the constant data.
ir::InternalModule Model() {
  ir::InternalGraph g;
  ir::Tensor x = Make("x", {1, kC, 16, 16}, ir::DataType::UInt8);
  g.operators.emplace_back(ir::Var{x});
  const ir::Tensor zp = Make("zp", {1}, ir::DataType::Int32), sc = Make("sc", {1}, ir::DataType::Float32);
  g.operators.emplace_back(ir::Int32VecConstant{{0}, zp});
  g.operators.emplace_back(ir::FloatVecConstant{{0.05f}, sc});
  const ir::Tensor bias = Make("bias", {kC}, ir::DataType::Int32), isc = Make("isc", {kC}, ir::DataType::Float32);
  g.operators.emplace_back(ir::Int32VecConstant{std::vector<int32_t>(kC, 100), bias});
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(kC, 0.001f), isc});
  uint32_t s = 1;
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string n = std::to_string(layer);
    const ir::Tensor w = Make("w" + n, {kC, kC, 3, 3}, ir::DataType::Int8);
    std::vector<int8_t> values(static_cast<size_t>(w.shape.size));
    // A linear congruential generator that relies on uint32_t wrap-around. The top byte is used
    // because the low bits of such a generator repeat after short periods. The state s runs on
    // across layers, so they get different weights; the first value, from s = 1, is 60.
    for (auto& v : values) v = static_cast<int8_t>((s = s * 1664525u + 1013904223u) >> 24);
    g.operators.emplace_back(ir::Int8VecConstant{std::move(values), w});
    const ir::Tensor acc = Make("c" + n, {1, kC, 16, 16}, ir::DataType::Int32);
    g.operators.emplace_back(ir::QuantizedConv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, kC, x, w, sc, zp, sc, zp, acc});
    const ir::Tensor y = Make("a" + n, {1, kC, 16, 16}, ir::DataType::UInt8);
    g.operators.emplace_back(ir::ActRegular{acc, bias, isc, zp, sc, zp, y, 0, 255, 0.0, 2, 1.0 / 6.0});
    // The act output feeds the next convolution; its shape equals that of x, so the same dims fit
    // each layer.
    x = y;
  }
  g.operators.emplace_back(ir::OutputNode{{x}});
  ir::InternalModule mod;
  mod.functions["main"] = std::move(g);
  return mod;
}

}  // namespace

// Times the pass on one shared constant model, built before the clock starts, once per loading
// direction.
int main() {
  constexpr int kRepeats = 5;
  const ir::InternalModule mod = Model();
  const compile::CCfg cfg;
  std::printf("layer parameters, %d 3x3 %d->%d convolutions with ActRegular (median of %d)\n", kLayers, kC, kC,
              kRepeats);
  for (const auto direction : {vyn::Arch::Horizontal, vyn::Arch::Vertical}) {
    // The architecture is parsed afresh for each direction, so the two measurements differ in the
    // loading direction alone.
    vyn::Arch arch = vyn::Arch::FromString("arch: VYNK102L0001").value();
    arch.weight_loading_direction = direction;
    std::vector<double> seconds;
    for (int i = 0; i < kRepeats; ++i) {
      // A new map per repetition makes the pass fill an empty result each time. It is destroyed
      // after the time has been recorded, so freeing it is not measured.
      std::map<std::string, compile::SubGraphParameters> result;
      const auto start = std::chrono::steady_clock::now();
      compile::passComputeParametersOffsets(mod, arch, cfg, {}, result);
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // A full sort is not needed: nth_element puts the median of the five times at index 2 and
    // leaves the rest in no particular order.
    std::nth_element(seconds.begin(), seconds.begin() + kRepeats / 2, seconds.end());
    const double t = seconds[kRepeats / 2];
    // Seconds become milliseconds, and weights per second become millions: 0.1 s would print 100.0
    // ms and 235.9 M weights/s.
    std::printf("  %-10s %8.1f ms  %7.1f M weights/s\n", direction == vyn::Arch::Horizontal ? "Horizontal" : "Vertical",
                t * 1e3, static_cast<double>(kWeights) / t / 1e6);
  }
  return 0;
}

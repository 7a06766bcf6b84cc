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

#include "config/ccfg.h"
#include "conv_act_chain.h"
#include "ir/relations.h"
#include "virtual/compile/compile.h"
#include "virtual/passes/pass_compute_offsets.h"
#include "vyn/ip-api/arch.h"

int main() {
  using namespace ruvo;
  constexpr int kLayers = 3, kRepeats = 5;
  constexpr int32_t kBatch = 4, kChannels = 64, kSide = 224;
  const ir::InternalGraph graph = bench::ConvActChain(kLayers, kBatch, kChannels, kSide);
  const vyn::Arch arch = *vyn::Arch::FromString("arch: VYNK102L0001");
  const compile::CCfg cfg = *compile::CCfg::FromString(
      "max_tile_height: 22\nmax_tile_width: 22\nmax_acc_tile_height: 8\nmax_acc_tile_width: 8\n"
      "use_small_acc_mem: true");

  ir::InternalModule mod;
  mod.functions["main"] = graph;
  std::map<std::string, compile::SubGraphParameters> params;
  compile::passComputeParametersOffsets(mod, arch, cfg, {}, params);
  const compile::Relations rel(graph);
  const std::map<std::string, ir::Shape> in_shapes{{"x", bench::MakeTensor("x", {kBatch, kChannels, kSide, kSide}).shape}};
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

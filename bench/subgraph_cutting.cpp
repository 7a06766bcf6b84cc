// Graph cutting of a quantized network of 48 residual blocks (16 channels,
// 64x64, tile limits 32x32) with the real subgraph compiler: the time of the
// region cutter, of the cut optimiser and of compiling every subgraph, the
// merges scored and the final subgraph count.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/ccfg.h"
#include "ir/graph.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/graph_cut_optimize.h"
#include "virtual/graph/subgraph_compiler.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/passes/pass_compute_offsets.h"
#include "residual_blocks.h"
#include "vyn/ip-api/arch.h"

namespace {

using namespace ruvo;

constexpr int32_t kBlocks = 48, kC = 16, kH = 64;

// A graph of just the network's input and output, with nothing between them, which gives the
// subgraph compiler the outer interface.
ir::Graph External(const ir::Tensor& input, const ir::Tensor& output) {
  ir::Graph g;
  g.operators.emplace_back(ir::Var{input});
  g.operators.emplace_back(ir::OutputNode{{output}});
  return g;
}

// Counts the scores asked for: one per subgraph, then one per merge scored.
class CountingOptimizer : public compile::SubgraphCutOptimizer {
 public:
  using SubgraphCutOptimizer::SubgraphCutOptimizer;
  // The base class still computes the score, so counting leaves the chosen cut unchanged.
  compile::SubgraphCutData CalculateSubgraphScore(const ir::InternalGraph& graph) override {
    ++scores;
    return SubgraphCutOptimizer::CalculateSubgraphScore(graph);
  }
  int64_t scores = 0;
};

double Ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main() {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  // Changed before any pass reads arch, so the offsets, the cutter and the compiler all see 16
  // channels.
  arch.channels = kC;
  const compile::CCfg cfg = compile::CCfg::FromString("max_tile_height: 32\nmax_tile_width: 32").value();
  const ir::InternalGraph g = bench::ResidualBlocks(kBlocks, kC, kH, 2);
  ir::InternalModule mod;
  // A copy: the offsets pass works on the module, while the cutter and the timings below use g
  // itself.
  mod.functions["main"] = g;
  std::map<std::string, compile::SubGraphParameters> params;
  // Fills params under the function's name; at("main") below throws if that entry is missing.
  compile::passComputeParametersOffsets(mod, arch, cfg, {}, params);
  // The graph must start with its Var and end with its OutputNode. Both references point into g,
  // which has to outlive them.
  const ir::Tensor& input = g.operators[0].get<ir::Var>()->output;
  const ir::Tensor& output = g.operators.back().get<ir::OutputNode>()->outputs[0];
  const compile::SubgraphCompiler compiler(arch, cfg, External(input, output), params.at("main"), {});

  auto start = std::chrono::steady_clock::now();
  const auto cut = compile::PassCutGraph(g, arch, cfg);
  const double cut_ms = Ms(start);

  start = std::chrono::steady_clock::now();
  CountingOptimizer optimizer(cut, {output.id}, compiler, "");
  // The time covers building the optimiser and the final sort as well as the search.
  const auto merged = compile::TopologicalSort(optimizer.Run());
  const double optimise_ms = Ms(start);

  start = std::chrono::steady_clock::now();
  // Starts again from g, not from cut or merged, so total_ms is a separate end-to-end measurement
  // and not the sum of the two above.
  const auto subgraphs = compile::SubgraphCutting(g, "main", arch, cfg, compiler);
  const double total_ms = Ms(start);

  start = std::chrono::steady_clock::now();
  int64_t instructions = 0;
  for (const auto& subgraph : subgraphs) {
    instructions += static_cast<int64_t>(compiler.CompileSubgraph(subgraphs, subgraph).size());
  }
  const double compile_ms = Ms(start);

  std::printf("subgraph cutting, %d residual blocks of %dx%dx%d, tiles 32x32\n", kBlocks, kC, kH, kH);
  std::printf("  region cutter:  %8.1f ms, %zu subgraphs\n", cut_ms, cut.size());
  // The first cut.size() scores rate the starting subgraphs, so they are taken off: 100 subgraphs
  // and 250 scores would print 150 merges.
  std::printf("  cut optimiser:  %8.1f ms, %lld merges scored, %zu subgraphs\n", optimise_ms,
              static_cast<long long>(optimizer.scores - static_cast<int64_t>(cut.size())), merged.size());
  std::printf("  SubgraphCutting: %7.1f ms, %zu subgraphs\n", total_ms, subgraphs.size());
  std::printf("  compile:        %8.1f ms, %lld instructions\n", compile_ms, static_cast<long long>(instructions));
  return 0;
}

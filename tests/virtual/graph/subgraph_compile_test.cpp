/*
 * Runs small layer graphs through parameter layout, cutting and code generation, and checks that
 * the instructions of a subgraph carry its running number. Parameters are laid out first, because
 * the compiler takes the record of function "main" when it is built. The cutting test then uses
 * that compiler both to cut the graph and to compile the pieces. Codes, parameter ranges and I/O
 * areas are collected in subgraph order and handed together to the merge of parallel subgraphs.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "support/compile_fixture.h"
#include "support/refusal.h"
#include "virtual/graph/cut_graph.h"
#include "virtual/graph/param_range.h"
#include "virtual/graph/parallel_subgraphs.h"
#include "virtual/graph/subgraph_compiler.h"
#include "virtual/graph/subgraph_io_areas.h"

namespace ruvo::compile {
namespace {

using testing::CompileGraph;
using testing::ParamArch;

// Wraps the graph as function "main" of a fresh module, since the offset pass works on whole
// modules and fills its result by function name. Callers therefore look up "main" in the returned
// map.
std::map<std::string, SubGraphParameters> Parameters(const ir::InternalGraph& g, const vyn::Arch& arch,
                                                     const CCfg& cfg) {
  ir::InternalModule mod;
  mod.functions["main"] = g;
  std::map<std::string, SubGraphParameters> params;
  passComputeParametersOffsets(mod, arch, cfg, {}, params);
  return params;
}

std::set<uint32_t> SubgraphNumbers(const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  std::set<uint32_t> numbers;
  for (auto it = code.begin(); it != code.end(); ++it) {
    // The subgraph number sits in the upper 32 bits of an instruction id. Converting to unsigned
    // before the shift keeps a sign bit from being smeared into it.
    numbers.insert(static_cast<uint32_t>(static_cast<uint64_t>(it->value) >> 32));
  }
  return numbers;
}

// Empty subgraphs get no code and no running number.
TEST(CompileSubgraph, NumbersOnlyTheSubgraphsWithCode) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto a = b.ActReg(b.Conv(x, "c", {}), "a");
  const ir::InternalGraph layer = b.Finish({a});
  const auto y = testing::T("y", {1, 16, 8, 8});
  ir::InternalGraph pass;
  // The same tensor enters and leaves, so this subgraph has nothing to compute.
  pass.operators.emplace_back(ir::Var{y});
  pass.operators.emplace_back(ir::OutputNode{{y}});

  const auto arch = ParamArch(16);
  const auto cfg = testing::Cfg();
  // The empty subgraph stands first on purpose: the layer has list index 1 but must still get
  // number 0.
  const std::vector<ir::InternalGraph> subgraphs{pass, layer};
  const SubgraphCompiler compiler(arch, cfg, testing::FunctionOf({x, y}, {a, y}),
                                  Parameters(layer, arch, cfg).at("main"), {});
  const auto code = compiler.CompileSubgraph(subgraphs, layer);
  EXPECT_GT(code.size(), 0u);
  EXPECT_EQ(SubgraphNumbers(code), std::set<uint32_t>{0});
  EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>([&] { compiler.CompileSubgraph(subgraphs, pass); }),
            "Cannot emit code for empty subgraph");
}

// Two convolution layers around an upsampling taller than a tile: cut,
// compiled under their running numbers, laid out and fused one per depth.
TEST(SubgraphCutting, EverySubgraphCompilesUnderItsNumber) {
  CompileGraph b;
  const auto x = b.Var("x", {1, 16, 8, 8});
  const auto a1 = b.ActReg(b.Conv(x, "c1", {}), "a1");
  const auto a2 = b.ActReg(b.Conv(b.Upsample(a1, "u", 32, 8), "c2", {}), "a2");
  ir::InternalGraph g = b.Finish({a2});
  // Every tensor a node reads has a producer, as after the rewrite passes.
  for (auto& node : g.operators) {
    if (auto* up = node.get<ir::Upsampling>()) {
      up->input_scale = testing::ScaleT("is");
      up->input_zero_point = testing::ZeroPointT("iz");
    }
  }
  const auto arch = ParamArch(16);
  // The greedy merge, and the cutter's three pieces kept by an empty merge list.
  for (const char* merge_list : {"''", "'|'"}) {
    SCOPED_TRACE(merge_list);
    const auto cfg =
        testing::Cfg(std::string("max_tile_height: 16\nmax_tile_width: 16\nmanual_sg_merge_map: ") + merge_list);
    const auto params = Parameters(g, arch, cfg);
    const SubgraphCompiler compiler(arch, cfg, testing::FunctionOf({x}, {a2}), params.at("main"), {});
    const auto subgraphs = SubgraphCutting(g, "main", arch, cfg, compiler);
    // The piece count is fixed just for the list that keeps the cutter's pieces; the greedy merge
    // may choose its own.
    if (std::string(merge_list) == "'|'") {
      ASSERT_EQ(subgraphs.size(), 3u);
    }
    std::vector<instructions::CodeEmitter<instructions::VirtualInstruction>> codes;
    std::map<int, ParamRange> ranges;
    for (const auto& subgraph : subgraphs) {
      // Taken before the push, this is the index of the current subgraph. It equals the running
      // number as long as no earlier subgraph is empty.
      const int number = static_cast<int>(codes.size());
      ranges[number] = FindParamOffsets(subgraph, params);
      codes.push_back(compiler.CompileSubgraph(subgraphs, subgraph));
      EXPECT_EQ(SubgraphNumbers(codes.back()), std::set<uint32_t>{static_cast<uint32_t>(number)});
    }
    std::vector<Identity> identities;
    // The model's input is not itself a model output, so no identity copy is expected and each
    // subgraph gets an area entry.
    const auto allocation = AssignIoAreas(testing::FunctionOf({x}, {a2}), subgraphs, arch, identities, g.qparams);
    EXPECT_EQ(allocation.areas.size(), subgraphs.size());
    EXPECT_TRUE(identities.empty());
    // A chain: one group per subgraph.
    EXPECT_EQ(PassMergeParallelSubgraphs(subgraphs, codes, allocation, ranges).size(), subgraphs.size());
  }
}

}  // namespace
}  // namespace ruvo::compile

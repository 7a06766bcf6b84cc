#pragma once
// Compiles the subgraphs of one function into virtual tile instructions, and
// scores and validates the candidate subgraphs of the cut optimiser by the
// input pixels their tiles load.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "config/ccfg.h"
#include "ir/graph.h"
#include "virtual/code/instructions.h"
#include "virtual/params/small_channel_selection.h"
#include "virtual/params/subgraph_parameters.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

class SubgraphCompiler {
 public:
  SubgraphCompiler(vyn::Arch arch, CCfg options, ir::Graph function, SubGraphParameters parameters,
                   SmallChannelSet small_channel_nodes)
      : arch_(std::move(arch)),
        options_(std::move(options)),
        function_(std::move(function)),
        parameters_(std::move(parameters)),
        small_channel_nodes_(std::move(small_channel_nodes)) {}

  // The code of `subgraph`, numbered by its running number among the
  // non-empty subgraphs of the list. Throws std::runtime_error "Cannot emit
  // code for empty subgraph" for an empty one, std::out_of_range without an
  // area record for it, and what the I/O areas and the tile compile throw.
  // An internal error when the subgraph is not in the list.
  instructions::CodeEmitter<instructions::VirtualInstruction> CompileSubgraph(
      const std::vector<ir::InternalGraph>& subgraphs, const ir::InternalGraph& subgraph) const;

  // Input pixels the tiles of the most demanding output load, over the
  // subgraph's input pixels; empty when no tile size fits or the inputs have
  // no pixels. An internal error on a dependency record of another kind than a Var.
  std::optional<double> CalculateOverlapFactor(const ir::InternalGraph& subgraph) const;
  // Input pixels times the overlap factor, truncated; empty with the factor.
  std::optional<uint64_t> CalculateAbsoluteOverlap(const ir::InternalGraph& subgraph) const;

  // The concatenation and residual rules, the tile limits and an overlap
  // factor below 3. Throws as the tile analysis does.
  bool ValidateSubgraph(const ir::InternalGraph& subgraph) const;

  // (instructions, bytes loaded and stored). Throws std::out_of_range for an
  // id without its instruction.
  std::pair<int64_t, int64_t> CalculateMemoryTransferSize(
      const instructions::CodeEmitter<instructions::VirtualInstruction>& code) const;

 private:
  vyn::Arch arch_;
  CCfg options_;
  ir::Graph function_;
  SubGraphParameters parameters_;
  SmallChannelSet small_channel_nodes_;
};

// SubgraphCompiler::CompileSubgraph without the object.
instructions::CodeEmitter<instructions::VirtualInstruction> CompileSubgraph(
    const vyn::Arch& arch, const CCfg& options, const ir::Graph& function,
    const std::vector<ir::InternalGraph>& subgraphs, const ir::InternalGraph& subgraph,
    const SubGraphParameters& parameters, const SmallChannelSet& small_channel_nodes);

// Whether the overlap factor exists and is below 3.
bool ValidateSubgraphOverlapLimit(const SubgraphCompiler& compiler, const ir::InternalGraph& subgraph);

// Same node count, same output ids at every position but the last, same
// graph outputs; kinds and parameters are not compared.
bool CompareSubgraphs(const ir::InternalGraph& a, const ir::InternalGraph& b);

// Height times width summed over the Var nodes. Throws std::out_of_range for
// a Var below rank 4.
uint64_t GetInputSize(const ir::InternalGraph& subgraph);

}  // namespace ruvo::compile

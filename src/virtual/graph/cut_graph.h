#pragma once
// Cuts one function's graph into subgraphs whose tensors fit the
// accelerator's tiles. The region cutter groups consecutive operators while
// every tensor around them fits one tile, keeping a convolution with its
// activation and a concatenation with its readers; the cut optimiser then
// merges subgraphs again where that saves input traffic.

#include <string>
#include <vector>

#include "config/ccfg.h"
#include "ir/graph.h"
#include "virtual/graph/subgraph_compiler.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// The subgraphs in dependency order: the legacy cutter's list when
// `use_legacy_sg_cutting` is set, otherwise the region cutter's list merged
// greedily or by `manual_sg_merge_map`; either list split where it does not
// tile (SplitUntileable). The function name is not used. Throws
// std::invalid_argument for a graph that does not end in its output node and
// passes on what the cutters and the optimiser throw.
std::vector<ir::InternalGraph> SubgraphCutting(const ir::InternalGraph& graph, const std::string& name,
                                               const vyn::Arch& arch, const CCfg& options,
                                               const SubgraphCompiler& compiler);

// Each subgraph that no tile size fits (every tensor within a tile, but the
// subgraph too deep for a one-pixel output to need less than a bank) is cut
// again after every operator the couplings allow; the cut optimiser merges
// the pieces back as far as they tile. A subgraph or piece equal to one
// already listed (the legacy cutter's subgraphs share nodes) is listed once.
// In dependency order. Throws
// std::invalid_argument "Cannot satisfy tile constraints for " and the
// piece's layers under the host's names (UserName), then the limit a
// one-pixel tile breaks, when a piece still has no tile size.
std::vector<ir::InternalGraph> SplitUntileable(const std::vector<ir::InternalGraph>& subgraphs,
                                               const vyn::Arch& arch, const CCfg& options);

// One subgraph per region in dependency order; a graph of a Var and the
// output node comes back whole. Every model input the output node reads gets
// a pass-through subgraph of its own. Throws std::invalid_argument for a
// graph that does not end in its output node, std::out_of_range for an
// operator output below rank 3 or an input no node produces. Fatal when a
// convolution reading a concatenation is not followed by its activation alone.
std::vector<ir::InternalGraph> PassCutGraph(const ir::InternalGraph& graph, const vyn::Arch& arch,
                                            const CCfg& options);

}  // namespace ruvo::compile

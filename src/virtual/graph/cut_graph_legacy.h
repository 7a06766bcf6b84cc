#pragma once
// The older cutter: chooses cut points by comparing output areas with the
// tile area and by how the graph forks between its outputs, splits the graph
// there into branches of one output each and repeats on every branch until
// none splits further.

#include <vector>

#include "config/ccfg.h"
#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Subgraphs of one output each, in dependency order; a graph of a Var and the
// output node comes back whole. Throws std::invalid_argument for a graph that
// does not end in its output node and std::out_of_range for an output below
// rank 4 on the way of an area test or an input no node produces.
std::vector<ir::InternalGraph> PassCutGraphLegacy(const ir::InternalGraph& graph, const vyn::Arch& arch,
                                                  const CCfg& options);

}  // namespace ruvo::compile

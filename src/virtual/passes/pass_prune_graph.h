#pragma once
// Drops, in one sweep over the single function, every node whose output no
// node reads (the output node stays): the producers that node duplication
// left without consumers. A node that only fed a dropped node stays.

#include "ir/graph.h"

namespace ruvo::compile {

// The graph without the nodes nobody reads, the output node kept; other
// passes sweep their own leftovers with it.
ir::InternalGraph PruneGraph(const ir::InternalGraph& graph);

// Refuses a module of several functions with std::invalid_argument.
ir::InternalModule PassPruneGraph(const ir::InternalModule& mod);

// Sweeps until every node left has a reader: a branch whose end nobody
// reads goes whole, however long it is.
ir::InternalModule PassPruneDeadBranches(const ir::InternalModule& mod);

}  // namespace ruvo::compile

#pragma once
// Puts IR in dependency order. One graph: a depth-first post-order from the
// output node, inputs in the order the relations index lists them; nodes the
// output does not depend on are left out. A list of subgraphs: each after the
// subgraphs whose outputs it reads.

#include <vector>

#include "ir/graph.h"

namespace ruvo::compile {

// Returns the sorted nodes with an empty quantisation map; a graph without an
// output node comes back empty. Throws std::out_of_range for an input that no
// node produces and std::runtime_error for a cycle. The walk keeps its own
// stack, so deep graphs cannot overflow the call stack.
ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph);
// The same, moving the nodes out of a graph the caller hands over.
ir::InternalGraph TopologicalSort(ir::InternalGraph&& graph);

// Depth-first post-order over the producer edges, roots and producers in list
// order; a subgraph whose output node lists nothing is dropped. Lists of
// fewer than two come back unchanged. Throws std::runtime_error "Found cycles
// while performing topological sort" when subgraphs read each other,
// std::invalid_argument when one does not end in its output node and
// std::out_of_range when one has no Var node.
std::vector<ir::InternalGraph> TopologicalSort(const std::vector<ir::InternalGraph>& subgraphs);

}  // namespace ruvo::compile

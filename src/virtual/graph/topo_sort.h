#pragma once
// Puts one graph in dependency order: a depth-first post-order from the
// output node, inputs in the order the relations index lists them. Nodes the
// output does not depend on are left out.

#include "ir/graph.h"

namespace ruvo::compile {

// Returns the sorted nodes with an empty quantisation map; a graph without an
// output node comes back empty. Throws std::out_of_range for an input that no
// node produces and std::runtime_error for a cycle. The walk keeps its own
// stack, so deep graphs cannot overflow the call stack.
ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph);

}  // namespace ruvo::compile

#pragma once
// What the accelerator pipeline may leave for the tile compiler: every other
// node kind is refused before cutting, with the node's name, instead of
// failing inside a subgraph's compile.

#include "ir/graph.h"

namespace ruvo::compile {

// Throws std::invalid_argument naming the first node, in graph order and
// under the host's name (UserName), that
// has no accelerator operator: a Pad that no reader took into its own
// padding, or a kind the passes could not map (a Clip on accumulators, an add
// without an act layer to join, a float operator, ...).
void CheckAcceleratorNodes(const ir::InternalGraph& graph);

}  // namespace ruvo::compile

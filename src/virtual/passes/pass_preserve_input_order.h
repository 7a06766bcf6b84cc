#pragma once
// The host passes its input buffers in the node order of its Var nodes.
// Passes rebuild node lists freely, so the order is recorded from the host's
// module before conversion and the Var nodes are put back at the head of each
// node list, in that order, by the last pass.

#include <map>
#include <string>
#include <vector>

#include "ir/graph.h"

namespace ruvo::compile {

// Function name to the output ids of its Var nodes in node order; functions
// without a Var have no entry.
using InputOrder = std::map<std::string, std::vector<std::string>>;

InputOrder GetInputOrder(const ir::Module& mod);

// Recorded inputs first, in recorded order, then every other non-Var node in
// its previous order; the quantisation maps come back empty. Throws
// std::out_of_range for a function the order does not list, std::logic_error
// for a recorded id that no node produces or a Var the order does not name.
ir::InternalModule PassPreserveInputOrder(const ir::InternalModule& mod, const InputOrder& order);

}  // namespace ruvo::compile

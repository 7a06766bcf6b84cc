#pragma once
// Checks a freshly converted module before anything else is done with it:
// one function, every data input produced by a node of the graph with the
// producer's type, tensor sizes that match their shapes, and concatenations
// whose channels add up. Returns the module unchanged.

#include "ir/graph.h"

namespace ruvo::compile {

// Refuses a faulty module with std::invalid_argument ("Check failed: ...").
// Nodes are checked in ascending order of their output ids; the first fault
// found is the one reported. Taken by value, so that a module handed over
// comes back without a copy.
ir::InternalModule PassValidateInputIr(ir::InternalModule mod);

}  // namespace ruvo::compile

#pragma once
// Makes the IR describe one chunk of a batch that the host runs in
// batch_factor pieces: the outermost dimension of the tensors is divided by
// the factor. A factor below 1 or a batch the factor does not divide is
// refused with std::invalid_argument.

#include <cstdint>

#include "ir/graph.h"

namespace ruvo::compile {

// Divides every non-constant tensor of the single function, in the producer
// and in every consumer's copy; constants (weights, biases, scales) keep their
// shapes. Factor 1 returns the module unchanged, otherwise the quantisation
// map comes back empty. Refuses several functions with std::invalid_argument.
ir::InternalModule PassLimitBatchDimension(const ir::InternalModule& mod, int64_t batch_factor);

// Divides only the model inputs and the graph outputs, unchecked: the form the
// driver uses for the external-memory areas.
ir::Graph PassLimitBatchDimension(const ir::Graph& graph, int64_t batch_factor);

}  // namespace ruvo::compile

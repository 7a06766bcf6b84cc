#pragma once
// Takes redundant Requantize nodes out of the single function: a chain of
// Requantize nodes, each feeding only the next, becomes one; a Requantize
// that changes nothing and only feeds concatenations is bypassed. Each pass
// returns the function with an empty quantisation map and refuses a module of
// several functions with std::invalid_argument.

#include "ir/graph.h"

namespace ruvo::compile {

// Chain folding, then no-op pruning.
ir::InternalModule PassFoldQuantize(const ir::InternalModule& mod);

// One Requantize from the chain's first input to its last output, at the
// head's place. Fatal when a link's input scale or zero point differs from the
// previous link's output.
ir::InternalModule PassFoldQuantizeChains(const ir::InternalModule& mod);

// A Requantize whose input and output scale and zero point are equal (first
// channel compared) is removed when every consumer is a Concatenate; those
// read its input instead.
ir::InternalModule PassPruneNopQuantize(const ir::InternalModule& mod);

}  // namespace ruvo::compile

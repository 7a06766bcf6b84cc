#pragma once
// Turns the grouped convolutions whose groups the accelerator's block mapping
// cannot reach (a group's inputs straddle the c-wide input blocks its output
// block reads) into plain convolutions over every input channel, with zero
// weights outside each output's group: the same sums, at the cost of reading
// every input block.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Rewrites such a QuantizedConv2d or QuantizedTransConv2d to groups 1 and
// weights [O, N, KH, KW]; weights that other nodes read too are copied under
// a new id. Throws std::invalid_argument naming the node when its channel
// counts are not multiples of its groups.
ir::InternalModule PassDensifyGroups(const ir::InternalModule& mod, const vyn::Arch& arch);

}  // namespace ruvo::compile

#pragma once
// Raises channel dimensions to whole multiples of the accelerator's lane
// count and widens what travels with channels (biases, per-channel scales,
// convolution weights) with zeros, so every tile fills whole lanes; a scale
// of one value is per tensor and holds it in every lane. Shapes, constant
// values and channel fields change; nodes and their order do not.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Every function, each needing at least one node. A second run changes
// nothing. Throws std::invalid_argument for `channels` below 1, and passes on
// the exceptions of the shape and weight padding: std::logic_error "Unexpected
// rank zero tensor" for a padded scalar, std::out_of_range for a missing
// producer, consumer list or dimension.
ir::InternalModule PassPadIoChannels(const ir::InternalModule& mod, const vyn::Arch& arch);

}  // namespace ruvo::compile

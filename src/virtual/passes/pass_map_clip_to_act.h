#pragma once
// Gives every Clip left on an 8-bit tensor after the activation merges an act
// layer of its own: an identity depthwise 1x1 convolution read by an
// ActRegular that clips. The accelerator has no other rule for a Clip, which
// a ReLU after a residual add or a clip the act unit cannot fold leaves.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// The layer subtracts the Clip's lower bound through its bias and adds it back
// as its output zero point, so the act unit's clip at the zero point is the
// lower bound and the values keep the tensor's own encoding. The ActRegular
// takes the Clip's name; Clips of other types stay as they are.
ir::InternalModule PassMapClipToActRegular(const ir::InternalModule& mod, const vyn::Arch& arch);

}  // namespace ruvo::compile

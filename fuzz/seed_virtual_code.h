#pragma once
// Virtual code for the virtual-code file target's initial corpus: a small
// tiled convolution chain per act form, written with fresh ids the way the
// compiler emits it.

#include "virtual/code/instructions.h"

namespace ruvo::fuzz {

// Loads, a convolution, an act record of the form asked for, a residual,
// a depthwise convolution, upsampling, pooling, a merge, spill and fill,
// and the four placeholders: every kind a file stores.
compile::instructions::CodeEmitter<compile::instructions::VirtualInstruction> SampleVirtualCode(bool olvet1);

}  // namespace ruvo::fuzz

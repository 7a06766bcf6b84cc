#pragma once
// Folds a Pad that feeds a quantized convolution or a max pooling into the
// operator's own padding, so the accelerator reads the halo instead of a
// padded copy. Leaves the pair alone when the fused form would compute
// something else.

#include "ir/graph.h"

namespace ruvo::compile {

// Fuses into a QuantizedConv2d when the pad value is the convolution's input
// zero point (the value its own padding holds); the amounts add up. A
// QuantizedTransConv2d is never fused: its padding crops the output instead
// of widening the input. A Pad that is also read elsewhere makes the matcher
// throw std::invalid_argument "Nodes are not preserved".
ir::InternalModule passFusePadAndQConv(const ir::InternalModule& mod);

// Fuses into a MaxPool2d when the pad value is the smallest value of the
// 8-bit input type (what the pooling's padding counts as); the amounts add up.
ir::InternalModule passFusePadAndMaxPool(const ir::InternalModule& mod);

}  // namespace ruvo::compile

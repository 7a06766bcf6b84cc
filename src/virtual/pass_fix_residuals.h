#pragma once
// Gives every QuantizedAdd an operand the act unit can fold in: where neither
// input is a foldable activation, an identity convolution chain ("fake_conv_")
// goes in front of the add's lhs, which the activation merges then turn into
// the act side of an ActResidual.

#include "ir/graph.h"

namespace ruvo::compile {

// Every function, each sorted topologically afterwards. The chain passes
// every value through: a 1x1 depthwise conv of ones, a zero bias, and a
// requantize from the lhs scale and zero point back to themselves. Throws
// std::out_of_range for an operand no node produces and std::invalid_argument
// when an add that needs a chain has no constant lhs scale or zero point.
ir::InternalModule PassFixResidual(const ir::InternalModule& mod);

}  // namespace ruvo::compile

#pragma once
// Gives every QuantizedAdd an operand the act unit can fold in: where neither
// input is a foldable activation, an identity convolution chain ("fake_conv_")
// goes in front of the add's lhs, which the activation merges then turn into
// the act side of an ActResidual. The general act unit carries the act side
// into 9 bits of the residual's scale before the two join: a residual too
// fine to hold the act side's calibrated range joins through a chain onto
// the finest scale that holds it ("fake_conv_" too), the act side then lhs.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Every function, each sorted topologically afterwards. The chain is a 1x1
// depthwise conv of ones, a zero bias, and a requantize from the operand's
// scale and zero point back to themselves, or onto the coarser scale whose
// zero point keeps the low end of the range. The olvet1 act unit's 32 bits
// hold any act side. Throws std::out_of_range for an operand no node produces
// and std::invalid_argument when an add that needs an identity chain has no
// constant lhs scale or zero point.
ir::InternalModule PassFixResidual(const ir::InternalModule& mod, const vyn::Arch& arch);

}  // namespace ruvo::compile

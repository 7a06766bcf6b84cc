#pragma once
// Rewrites a stripped float graph into quantized operators, given the domain
// of every tensor: integer tensors, scale and zero-point constants wired
// into each quantized operator, requantisations, and clip-and-cast chains out
// of the 32-bit accumulator domain. An activation that no convolution feeds,
// and a transposed convolution on an unsigned map, read an identity
// convolution, since the accelerator computes both only behind one.
// Graph-level quantisation parameters are kept for the model inputs and
// outputs only. The result is in dependency order.

#include "ir/ir.h"
#include "quantizer/quantization_params.h"

namespace ruvo::quantizer {

// Fatal unless the module holds exactly one function, on an operator kind
// without a quantized form, on a tensor without a domain and on the rules'
// own limits (per-channel convolution inputs or ReLU outputs, Int32 cast
// targets); throws std::out_of_range when an output has no consumer entry.
ir::InternalModule PassReplaceQuantized(const ir::InternalModule& mod,
                                        const QuantizationParamMap& qparam_data);

}  // namespace ruvo::quantizer

#pragma once
// Completes the observers' parameter map so that every tensor of a stripped
// float graph has a quantisation domain: convolution accumulators get the
// product of their input and weight scales, biases and unobserved bias
// outputs the accumulator's domain, pooling outputs their input's, and an
// add fused with a following ReLU the ReLU's.

#include "ir/ir.h"
#include "quantizer/quantization_params.h"

namespace ruvo::quantizer {

// Fatal unless the module holds exactly one function, on a constant with
// several consumers or without a domain it could get, on a BiasAdd not fed by
// a convolution, on mismatched per-channel lists, and on any operator left
// without a domain; throws std::out_of_range when a domain it reads is absent.
QuantizationParamMap PassDeriveQParams(const ir::InternalModule& mod,
                                       const QuantizationParamMap& params);

}  // namespace ruvo::quantizer

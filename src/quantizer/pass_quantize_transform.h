#pragma once
// The quantize transform of a calibrated float module: strips the
// observers, completes the observers' parameters into a domain for every
// tensor, and rewrites the graph into quantized operators.

#include "ir/ir.h"
#include "quantizer/quantization_params.h"

namespace ruvo::quantizer {

struct QuantizeTransformResult {
  ir::InternalModule module;
  // Every tensor of the stripped float graph to its domain.
  QuantizationParamMap q_params;
};

// `params` holds one domain per observed tensor. Fails as the three passes
// it runs do.
QuantizeTransformResult PassQuantizeTransform(const ir::InternalModule& mod,
                                              const QuantizationParamMap& params);

}  // namespace ruvo::quantizer

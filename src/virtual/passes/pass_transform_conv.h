#pragma once
// Lowers the quantized operators without a unit of their own (Mean,
// AvgPooling2d, Fc, and a Requantize the hardware cannot absorb before a
// Concatenate or Upsampling) into the convolution chain QuantizedConv2d,
// BiasAdd, Requantize, Clip, Cast that the act unit folds into one layer.

#include "ir/graph.h"

namespace ruvo::compile {

// Works on every function; the result graphs have empty quantisation maps.
// The last tensor of each chain is the replaced operator's own output, so its
// readers are untouched. A missing scale, zero-point or weight constant is
// fatal; a missing producer or consumer entry throws std::out_of_range; an Fc
// whose weights carry a zero point or whose scales are neither per tensor nor
// per output feature throws std::invalid_argument.
ir::InternalModule PassTransformToConv(const ir::InternalModule& mod);

}  // namespace ruvo::compile

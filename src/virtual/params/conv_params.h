#pragma once
// The weights of a quantized convolution in the order the accelerator's
// weight-load and convolution units read them: channels x channels blocks per
// (output block, input block, kernel point), each transposed for Vertical
// loading; depthwise layers one lane run per kernel point, dilated depthwise
// rows packed piece by piece, small-channel layers one block per sub-kernel.

#include <cstdint>
#include <vector>

#include "ir/operators.h"
#include "ir/relations.h"
#include "virtual/params/small_channel_selection.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

class CCfg;

struct ConvParameters {
  int32_t offset = 0;  // in the packed parameter buffer; set by the offsets pass
  int32_t input_zero_point = 0;
  std::vector<uint8_t> data;
};

// The layer's record; it is small when `small_channel_nodes` holds its input
// id. The options are not read. Throws std::out_of_range for a weight or zero
// point without a producer and for a weight shape below rank 4;
// std::invalid_argument, naming the tensor, for producers of another kind, an
// empty zero point, a weight value count other than the product of its
// dims, a dim or dilation below 1, output channels that are not whole lane
// blocks or input channels that are not (outside the depthwise case), and
// for an Arch RequireParameterArch refuses.
ConvParameters ComputeConvParameters(const ir::QuantizedConv2d& n, const Relations& rel,
                                     const vyn::Arch& arch, const CCfg& ccfg,
                                     const SmallChannelSet& small_channel_nodes);
ConvParameters ComputeConvParameters(const ir::QuantizedTransConv2d& n, const Relations& rel,
                                     const vyn::Arch& arch, const CCfg& ccfg,
                                     const SmallChannelSet& small_channel_nodes);

// Transposes in place each of the a * b * c * d consecutive n x n blocks at
// the start of `bytes`; nothing for n below 1. An internal error when the blocks run past
// the end. For int8_t and uint8_t.
template <typename Byte>
void TransposeIOLowChannels(std::vector<Byte>& bytes, int a, int b, int c, int d, int n);

}  // namespace ruvo::compile

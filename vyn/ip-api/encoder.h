#pragma once
// The program-image encoder of the vyn instruction set.

#include <cstdint>

#include "vyn/ip-api/basic_encoder.h"
#include "vyn/ip-api/bit_layout.h"
#include "vyn/ip-api/instructions.h"
#include "vyn/ip-api/layouts.h"

namespace ruvo::vyn {

// What the vyn set does its own way; everything else is BasicEncoder's.
struct VynEncoding {
  using Set = VynSet;
  using Unit = vyn::Unit;
  using Instruction = vyn::Instruction;

  static constexpr SetWidths kWidths{
      .conv_mode_bits = 2,
      .activation_enable_bits = 0,
      .activation_type_bits = 4,
      .requantize_enable_bits = 0,
      .pattern_selector_bits = 4,
  };
  static constexpr EncodingDiagnostics kDiagnostics{"vyn/ip-api/src/encoding", 395, 406};

  // Mode 0 convolution, 1 depthwise, 2 transposed convolution.
  static uint32_t ConvolutionMode(const Convolution& conv) { return conv.is_transposed ? 2 : 0; }
  // Patterns 4 and up read a second input through the address list.
  static bool PipelineListsInput1(uint32_t pattern_selector) { return pattern_selector >= 4; }
};

using Encoder = BasicEncoder<VynEncoding>;

}  // namespace ruvo::vyn

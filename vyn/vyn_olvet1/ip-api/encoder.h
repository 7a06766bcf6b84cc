#pragma once
// The program-image encoder of the olvet1 instruction set. It takes the
// shared architecture record.

#include <cstdint>

#include "vyn/ip-api/basic_encoder.h"
#include "vyn/ip-api/bit_layout.h"
#include "vyn/ip-api/layouts.h"
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::vyn::olvet1 {

// What the olvet1 set does its own way: no transposed convolution, enable
// bits in the activation and requantize setups, two-bit selectors.
struct Olvet1Encoding {
  using Set = Olvet1Set;
  using Unit = olvet1::Unit;
  using Instruction = olvet1::Instruction;

  static constexpr SetWidths kWidths{
      .conv_mode_bits = 1,
      .activation_enable_bits = 1,
      .activation_type_bits = 2,
      .requantize_enable_bits = 1,
      .pattern_selector_bits = 2,
  };
  static constexpr EncodingDiagnostics kDiagnostics{"vyn/vyn_olvet1/ip-api/src/encoding", 393,
                                                    404};

  static uint32_t ConvolutionMode(const Convolution&) { return 0; }
  // Patterns 2 and 3 read a second input through the address list.
  static bool PipelineListsInput1(uint32_t pattern_selector) {
    return pattern_selector == 2 || pattern_selector == 3;
  }
};

using Encoder = BasicEncoder<Olvet1Encoding>;

}  // namespace ruvo::vyn::olvet1

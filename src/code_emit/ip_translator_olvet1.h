#pragma once
// Translation of synchronised lowered code into the olvet1 instruction set:
// the vyn rules with the olvet1 records, the setups' enable flags and no
// transposed convolution.

#include <cstdint>
#include <vector>

#include "code_emit/basic_translator.h"
#include "vyn/vyn_olvet1/ip-api/encoder.h"
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::compile {

struct Olvet1Translation {
  using Set = vyn::olvet1::Olvet1Set;
  using Instruction = vyn::olvet1::Instruction;
  using Encoder = vyn::olvet1::Encoder;
  using Convolution = vyn::olvet1::Convolution;
  using ActivationParams = instructions::ActivationSetupOlvet1Impl;
  using RequantizeParams = instructions::RequantizeSetupOlvet1Impl;

  static vyn::olvet1::ActivationSetup Activation(const ActivationParams& p, uint32_t weight_addr);
  static vyn::olvet1::RequantizeSetup Requantize(const RequantizeParams& p, uint32_t weight_addr);
  [[noreturn]] static void UnhandledInterconnect();
};

template <class T>
using TranslatorOlvet1 = BasicTranslator<Olvet1Translation, T>;

// As EncodeIp and EncodeSim, for the olvet1 set.
std::vector<uint8_t> EncodeIpOlvet1(const vyn::Arch& arch,
                                    const std::vector<sync::SyncInstruction>& code,
                                    const Placement& buffers, const UnitMap& units);

void EncodeSimOlvet1(SimulatorFunctionSerDes::SubFunction& sub, const vyn::Arch& arch,
                     const std::vector<sync::SyncInstruction>& code, const Placement& buffers,
                     const UnitMap& units);

}  // namespace ruvo::compile

#pragma once
// Translation of synchronised lowered code into the vyn instruction set: the
// program image of the accelerator and the records of the simulator.

#include <cstdint>
#include <vector>

#include "code_emit/basic_translator.h"
#include "vyn/ip-api/encoder.h"
#include "vyn/ip-api/instructions.h"

namespace ruvo::compile {

// What the vyn set does its own way.
struct VynTranslation {
  using Set = vyn::VynSet;
  using Instruction = vyn::Instruction;
  using Encoder = vyn::Encoder;
  using Convolution = vyn::Convolution;
  using ActivationParams = instructions::ActivationSetupImpl;
  using RequantizeParams = instructions::RequantizeSetupImpl;

  static vyn::ActivationSetup Activation(const ActivationParams& p, uint32_t weight_addr);
  static vyn::RequantizeSetup Requantize(const RequantizeParams& p, uint32_t weight_addr);
  [[noreturn]] static void UnhandledInterconnect();
};

template <class T>
using Translator = BasicTranslator<VynTranslation, T>;

// Throws what the translator and the encoder throw.
std::vector<uint8_t> EncodeIp(const vyn::Arch& arch, const std::vector<sync::SyncInstruction>& code,
                              const Placement& buffers, const UnitMap& units);

// Changes sub only once every record translated.
void EncodeSim(SimulatorFunctionSerDes::SubFunction& sub, const vyn::Arch& arch,
               const std::vector<sync::SyncInstruction>& code, const Placement& buffers,
               const UnitMap& units);

}  // namespace ruvo::compile

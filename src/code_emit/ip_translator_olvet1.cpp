/*
 * Gives the shared translator templates their olvet1 half: setup records that carry an enable flag
 * besides the address and selector fields, and the stop for an interconnect mode without a case.
 * The two encode functions bind Olvet1Translation to the same templates that the vyn set uses, so
 * a change to those templates reaches both sets.
 */
#include "code_emit/ip_translator_olvet1.h"

#include <cstdlib>

#include "ir/internal_check.h"

namespace ruvo::compile {

vyn::olvet1::ActivationSetup Olvet1Translation::Activation(const ActivationParams& p,
                                                           uint32_t weight_addr) {
  vyn::olvet1::ActivationSetup r;
  // Every nonzero value counts as enabled, so 2 gives true just as 1 does.
  r.enable_flag = p.enable != 0;
  r.weight_addr = weight_addr;
  r.activation_type = static_cast<uint32_t>(p.type);
  return r;
}

// The zero points keep their 32-bit pattern in the unsigned fields.
vyn::olvet1::RequantizeSetup Olvet1Translation::Requantize(const RequantizeParams& p,
                                                           uint32_t weight_addr) {
  vyn::olvet1::RequantizeSetup r;
  r.slot_selector = static_cast<uint32_t>(p.branch);
  r.enable_flag = p.enable != 0;
  r.weight_addr = weight_addr;
  // The conversion is modulo 2^32: a zero point of -128 is stored as 4294967168.
  r.input_zero_point = static_cast<uint32_t>(p.inZp);
  r.output_zero_point = static_cast<uint32_t>(p.outZp);
  return r;
}

void Olvet1Translation::UnhandledInterconnect() {
  RUVO_CHECK(0) << "Unhandled interconnect mode";
  std::abort();
}

std::vector<uint8_t> EncodeIpOlvet1(const vyn::Arch& arch,
                                    const std::vector<sync::SyncInstruction>& code,
                                    const Placement& buffers, const UnitMap& units) {
  return EncodeIpWith<Olvet1Translation>(arch, code, buffers, units);
}

void EncodeSimOlvet1(SimulatorFunctionSerDes::SubFunction& sub, const vyn::Arch& arch,
                     const std::vector<sync::SyncInstruction>& code, const Placement& buffers,
                     const UnitMap& units) {
  EncodeSimWith<Olvet1Translation>(sub, arch, code, buffers, units);
}

}  // namespace ruvo::compile

/*
 * Supplies the vyn-specific pieces for the shared translator templates: two setup records built
 * from instruction parameters, and a hard stop for an interconnect mode that has no case. EncodeIp
 * and EncodeSim only bind VynTranslation to those templates and hold no state between calls.
 */
#include "code_emit/ip_translator.h"

#include <cstdlib>

#include "ir/internal_check.h"

namespace ruvo::compile {

vyn::ActivationSetup VynTranslation::Activation(const ActivationParams& p, uint32_t weight_addr) {
  vyn::ActivationSetup r;
  r.weight_addr = weight_addr;
  r.activation_type = static_cast<uint32_t>(p.type);
  return r;
}

vyn::RequantizeSetup VynTranslation::Requantize(const RequantizeParams& p, uint32_t weight_addr) {
  vyn::RequantizeSetup r;
  r.slot_selector = static_cast<uint32_t>(p.branch);
  r.weight_addr = weight_addr;
  r.input_zero_point = p.inZp;
  r.output_zero_point = p.outZp;
  return r;
}

void VynTranslation::UnhandledInterconnect() {
  RUVO_CHECK(0) << "Unhandled interconnect mode";
  // The abort keeps the [[noreturn]] promise whatever the check expands to, because returning from
  // such a function is undefined behaviour.
  std::abort();
}

std::vector<uint8_t> EncodeIp(const vyn::Arch& arch, const std::vector<sync::SyncInstruction>& code,
                              const Placement& buffers, const UnitMap& units) {
  return EncodeIpWith<VynTranslation>(arch, code, buffers, units);
}

void EncodeSim(SimulatorFunctionSerDes::SubFunction& sub, const vyn::Arch& arch,
               const std::vector<sync::SyncInstruction>& code, const Placement& buffers,
               const UnitMap& units) {
  EncodeSimWith<VynTranslation>(sub, arch, code, buffers, units);
}

}  // namespace ruvo::compile

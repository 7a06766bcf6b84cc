/*
 * Answers how many units and banks an architecture has and which convolution units feed which act
 * unit. CountPerAct fixes the size of the block of consecutive convolution units behind one act
 * unit, and both AssignableConvUnits and ConvBelongsTo build on it, so the units offered for
 * assignment are those that belong to some act unit. Depthwise work falls back to convolution
 * units where no depthwise units exist.
 */
#include "virtual/scheduling/unit_count.h"

#include <stdexcept>

#include "ir/internal_check.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/unit_memories.h"

namespace ruvo::compile::schedule {

int32_t CountOf(const vyn::Arch& arch, Module type) {
  switch (type) {
    case Module::LOAD_WEIGHT:
      return arch.weight_load_unit_count;
    case Module::LOAD_TILE:
      return arch.tile_load_unit_count;
    case Module::STORE_TILE:
      return arch.tile_store_unit_count;
    case Module::CONVOLUTION:
      return arch.convolution_unit_count;
    case Module::DW_CONVOLUTION:
      return arch.depthwise_conv_unit_count;
    case Module::ACT:
      return arch.act_unit_count;
    case Module::MERGE_SUB_TILES:
      break;
  }
  throw std::runtime_error("Unknown Module provided.");
}

int32_t CountPerAct(const vyn::Arch& arch, Module conv_type) {
  RUVO_CHECK(conv_type == Module::CONVOLUTION || conv_type == Module::DW_CONVOLUTION);
  if (conv_type == Module::DW_CONVOLUTION && arch.depthwise_conv_unit_count == 0) {
    conv_type = Module::CONVOLUTION;
  }
  // Checked before UnitsPerAct is asked for a share per act unit.
  if (arch.act_unit_count < 1) throw std::invalid_argument("act_unit_count must be at least 1");
  return vyn::UnitsPerAct(arch, conv_type == Module::CONVOLUTION ? vyn::Mod::Convolution
                                                                 : vyn::Mod::DepthwiseConv);
}

std::vector<Unit> AssignableConvUnits(const vyn::Arch& arch, Module conv_type) {
  const int32_t per_act = CountPerAct(arch, conv_type);
  // CountPerAct changed only its own copy of the kind, so the replacement is repeated here;
  // otherwise the returned units would be labelled with a kind the architecture lacks.
  if (conv_type == Module::DW_CONVOLUTION && arch.depthwise_conv_unit_count == 0) {
    conv_type = Module::CONVOLUTION;
  }
  std::vector<Unit> units;
  // With 2 units per act and 3 act units this gives ids 0 to 5.
  for (int32_t i = 0; i < per_act * arch.act_unit_count; ++i) units.push_back(Unit{conv_type, i});
  return units;
}

bool ConvBelongsTo(const vyn::Arch& arch, const Unit& conv, const Unit& act) {
  const int64_t k = CountPerAct(arch, conv.type);
  // With k = 2, act unit 1 owns units 2 and 3. The product is widened to 64 bits before
  // multiplying, so it cannot overflow.
  return int64_t{act.id} * k <= conv.id && conv.id < int64_t{act.id} * k + k;
}

int32_t BankCount(const vyn::Arch& arch, Memory memory) {
  switch (memory) {
    case Memory::DATA_M: return arch.data_mem_banks;
    case Memory::WEIGHT_M: return arch.weight_mem_banks;
    case Memory::ACC_M: return arch.acc_mem_banks_per_conv;
    case Memory::DDR_DATA_M: break;
  }
  return 0;
}

}  // namespace ruvo::compile::schedule

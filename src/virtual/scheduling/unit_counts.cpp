/*
 * Reads unit counts from the architecture and derives from them the block of consecutive
 * convolution units that feeds each act unit, with ConvBelongsTo relying on the quotient that
 * CountPerAct returns.
 */
#include "virtual/scheduling/unit_counts.h"

#include <stdexcept>

#include <glog/logging.h>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

int CountOf(const vyn::Arch& arch, Module module) {
  switch (module) {
    case Module::LOAD_WEIGHT: return arch.weight_load_unit_count;
    case Module::LOAD_TILE: return arch.tile_load_unit_count;
    case Module::STORE_TILE: return arch.tile_store_unit_count;
    case Module::CONVOLUTION: return arch.convolution_unit_count;
    case Module::DW_CONVOLUTION: return arch.depthwise_conv_unit_count;
    case Module::ACT: return arch.act_unit_count;
    case Module::MERGE_SUB_TILES: break;
  }
  throw std::runtime_error("Unknown Module provided.");
}

std::pair<int, int> CountPerAct(const vyn::Arch& arch, Module kind) {
  CHECK(kind == Module::CONVOLUTION || kind == Module::DW_CONVOLUTION);
  int count = CountOf(arch, kind);
  if (kind == Module::DW_CONVOLUTION && count == 0) count = arch.convolution_unit_count;
  // The architecture refuses an act unit count below 1.
  return {count / arch.act_unit_count, count % arch.act_unit_count};
}

bool ConvBelongsTo(const vyn::Arch& arch, const Unit& unit, const Unit& act) {
  // The remainder is ignored: in that example act units 0 and 1 own units 0 to 3, and unit 4
  // belongs to neither. A quotient of 0 makes the answer false for every pair.
  const int64_t per_act = CountPerAct(arch, unit.type).first;
  const int64_t first = int64_t{act.id} * per_act;
  return unit.id >= first && unit.id < first + per_act;
}

}  // namespace ruvo::compile::schedule

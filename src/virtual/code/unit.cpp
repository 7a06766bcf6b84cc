/*
 * Names the unit kinds and expands the architecture's count for each kind into a flat list of
 * units.
 */
#include "virtual/code/unit.h"

#include <stdexcept>
#include <utility>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

std::string_view ModuleName(Module module) {
  // Indexed by the enum's value, so the order must follow Module.
  static constexpr std::string_view kNames[] = {"LOADW", "LOADT", "STORE", "CONV", "DWCONV", "ACT"};
  const auto i = static_cast<int32_t>(module);
  // MERGE_SUB_TILES is 6 and stops here, before the table is read past its end.
  if (i < 0 || i > 5) throw std::runtime_error("Unknown Module value provided.");
  return kNames[i];
}

std::vector<Unit> GetUnits(const vyn::Arch& arch) {
  const std::pair<Module, int32_t> counts[] = {
      {Module::CONVOLUTION, arch.convolution_unit_count},
      {Module::DW_CONVOLUTION, arch.depthwise_conv_unit_count},
      {Module::ACT, arch.act_unit_count},
      {Module::LOAD_TILE, arch.tile_load_unit_count},
      {Module::STORE_TILE, arch.tile_store_unit_count},
      {Module::LOAD_WEIGHT, arch.weight_load_unit_count},
  };
  std::vector<Unit> units;
  for (const auto& [type, count] : counts) {
    // A count of zero adds nothing; a count of 2 gives ids 0 and 1.
    for (int32_t id = 0; id < count; ++id) units.push_back({type, id});
  }
  return units;
}

}  // namespace ruvo::compile

/*
 * Derives the size of an act unit's accumulator region from the unit counts and converts between
 * act index and word address. Both conversions shift by AccRegionShift, so they agree only when
 * given the same Arch counts and bank size.
 */
#include "vyn/ip-api/unit_memories.h"

#include <stdexcept>
#include <string>

#include "vyn/ip-api/math_helpers.h"
#include "vyn/ip-api/unit_memories_impl.h"

namespace ruvo::vyn {

int64_t AccBanksPerAct(const Arch& arch) {
  // Multiplying before dividing keeps half groups: 3 units over 2 act units give 3 banks, not 2.
  return (int64_t{arch.convolution_unit_count} + arch.depthwise_conv_unit_count) * 2 /
         arch.act_unit_count;
}

int32_t AccRegionShift(const Arch& arch) {
  return Log2Ceil(int64_t{arch.acc_mem_bank_size} * AccBanksPerAct(arch));
}

int64_t AccRegionBase(const Arch& arch, int64_t act) { return act << AccRegionShift(arch); }

uint32_t AccRegionOf(const Arch& arch, int64_t offset) {
  return static_cast<uint32_t>(offset >> AccRegionShift(arch));
}

int32_t UnitsPerAct(const Arch& arch, Mod type) {
  const int32_t count =
      type == Mod::DepthwiseConv ? arch.depthwise_conv_unit_count : arch.convolution_unit_count;
  return count / arch.act_unit_count;
}

RUVO_INSTANTIATE_UNIT_MEMORIES(VynSet)

}  // namespace ruvo::vyn

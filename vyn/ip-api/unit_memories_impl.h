/*
 * Works out which memories a unit reads and writes and, for convolution and depthwise units, where
 * their accumulator area starts. TraitsOf takes the AccMem index of such a unit from
 * ConvUnitTraits and that of an act unit from the unit's own index, so writer and reader meet on
 * one memory when the group number equals the act index.
 */
#pragma once
// The unit-to-memory templates, instantiated by each instruction set's own
// source for its unit tag.

#include <stdexcept>
#include <string>
#include <utility>

#include "vyn/ip-api/math_helpers.h"
#include "vyn/ip-api/unit_memories.h"

namespace ruvo::vyn {

template <class Set>
std::pair<uint32_t, uint32_t> ConvUnitTraits(const Arch& arch, const BasicUnit<Set>& unit) {
  if (unit.type != Mod::Convolution && unit.type != Mod::DepthwiseConv) return {0, 0};
  // Checked first, because UnitsPerAct divides by the act unit count.
  if (arch.act_unit_count < 1 || arch.convolution_unit_count < 0 ||
      arch.depthwise_conv_unit_count < 0) {
    throw std::invalid_argument("ConvUnitTraits: unit counts " +
                                std::to_string(arch.convolution_unit_count) + ", " +
                                std::to_string(arch.depthwise_conv_unit_count) + ", " +
                                std::to_string(arch.act_unit_count) + " form no unit groups");
  }
  const auto convs = static_cast<uint32_t>(UnitsPerAct(arch, Mod::Convolution));
  const auto depthwise = static_cast<uint32_t>(UnitsPerAct(arch, Mod::DepthwiseConv));
  const uint32_t group_size = unit.type == Mod::Convolution ? convs : depthwise;
  // UnitsPerAct rounds down, so 1 unit over 2 act units gives 0, and the division and remainder
  // below would be by zero.
  if (group_size == 0) {
    throw std::invalid_argument("ConvUnitTraits: fewer units of the kind of unit " +
                                std::to_string(unit.index) + " than act units");
  }
  // Each group spans a power of two of slots. With 4 convolution, 2 depthwise and 2 act units the
  // shift is Log2Ceil(2 + 1) = 2: convolution unit 3 gets group 1 and slot 4 + 0 + 1 = 5,
  // depthwise unit 1 gets group 1 and slot 4 + 2 + 0 = 6, and slot 7 stays unused.
  const int32_t shift = Log2Ceil(int64_t{convs} + depthwise);
  const uint32_t group = unit.index / group_size;
  const uint32_t rest = unit.index % group_size;
  const uint32_t first_slot = unit.type == Mod::Convolution ? 0 : convs;
  // Unsigned 32-bit arithmetic: the hardware's own wrap-around, never UB.
  const uint32_t slot = (group << shift) + first_slot + rest;
  const uint32_t banks = static_cast<uint32_t>(arch.acc_mem_banks_per_conv);
  return {group, slot * banks * static_cast<uint32_t>(arch.acc_mem_bank_size)};
}

template <class Set>
BasicUnitTraits<Set> TraitsOf(const Arch& arch, const BasicUnit<Set>& unit) {
  using Mem = BasicMem<Set>;
  switch (unit.type) {
    case Mod::Convolution:
    case Mod::DepthwiseConv:
      // ConvUnitTraits can throw std::invalid_argument, which passes through to the caller.
      return {{Mem::DataMem, Mem::WeightMem}, {{MemType::AccMem, ConvUnitTraits(arch, unit).first}}};
    case Mod::Act:
      return {{Mem::DataMem, {MemType::AccMem, unit.index}, Mem::WeightMem}, {Mem::DataMem}};
    case Mod::StoreTile:
      return {{Mem::DataMem}, {{MemType::ExternalDataBuf, 0}}};
    case Mod::LoadTile:
      return {{{MemType::ExternalDataBuf, 0}}, {Mem::DataMem}};
    case Mod::LoadWeight:
      return {{{MemType::ExternalWeightBuf, 0}}, {Mem::WeightMem}};
  }
  throw std::runtime_error("Unknown Mod type detected.");
}

#define RUVO_INSTANTIATE_UNIT_MEMORIES(Set)                                                      \
  template std::pair<uint32_t, uint32_t> ConvUnitTraits<Set>(const Arch&, const BasicUnit<Set>&); \
  template BasicUnitTraits<Set> TraitsOf<Set>(const Arch&, const BasicUnit<Set>&);

}  // namespace ruvo::vyn

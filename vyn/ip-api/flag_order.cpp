#include "vyn/ip-api/flag_order.h"

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>

#include "vyn/ip-api/math_helpers.h"
#include "vyn/vyn_olvet1/ip-api/units.h"

namespace ruvo::vyn {
namespace {

template <class Set>
struct UnitTraits {
  std::set<BasicMem<Set>> reads;
  std::set<BasicMem<Set>> writes;
};

// A semaphore partner: kWrites, the unit writes a memory the partner reads;
// kReads, the unit reads a memory the partner writes.
enum class DepKind : int32_t { kWrites = 0, kReads = 1 };

template <class Set>
struct Dep {
  DepKind kind;
  BasicUnit<Set> partner;
  BasicMem<Set> memory;

  // Memory first, then kind, then partner.
  bool operator<(const Dep& other) const {
    return std::tie(memory, kind, partner) < std::tie(other.memory, other.kind, other.partner);
  }
};

template <class Set>
UnitTraits<Set> TraitsOf(const Arch& arch, const BasicUnit<Set>& unit) {
  using Mem = BasicMem<Set>;
  switch (unit.type) {
    case Mod::Convolution:
    case Mod::DepthwiseConv:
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

void AppendUnits(Mod type, int32_t count, auto& units) {
  for (int32_t i = 0; i < count; ++i) units.push_back({type, static_cast<uint32_t>(i)});
}

}  // namespace

template <class Set>
std::vector<BasicUnit<Set>> GetOrderedUnits(const Arch& arch) {
  std::vector<BasicUnit<Set>> units;
  AppendUnits(Mod::Convolution, arch.convolution_unit_count, units);
  AppendUnits(Mod::DepthwiseConv, arch.depthwise_conv_unit_count, units);
  AppendUnits(Mod::Act, arch.act_unit_count, units);
  AppendUnits(Mod::LoadTile, arch.tile_load_unit_count, units);
  AppendUnits(Mod::StoreTile, arch.tile_store_unit_count, units);
  AppendUnits(Mod::LoadWeight, arch.weight_load_unit_count, units);
  return units;
}

template <class Set>
BasicFlagOrders<Set> ModuleFlagOrder(const Arch& arch) {
  const std::vector<BasicUnit<Set>> units = GetOrderedUnits<Set>(arch);
  std::vector<UnitTraits<Set>> traits;
  traits.reserve(units.size());
  for (const auto& unit : units) traits.push_back(TraitsOf(arch, unit));

  BasicFlagOrders<Set> orders;
  for (size_t u = 0; u < units.size(); ++u) {
    std::set<Dep<Set>> deps;
    for (size_t v = 0; v < units.size(); ++v) {
      if (v == u) continue;
      for (const auto& memory : traits[u].writes) {
        if (traits[v].reads.count(memory)) deps.insert({DepKind::kWrites, units[v], memory});
      }
      for (const auto& memory : traits[u].reads) {
        if (traits[v].writes.count(memory)) deps.insert({DepKind::kReads, units[v], memory});
      }
    }
    if (deps.empty()) continue;
    BasicFlagOrder<Set>& order = orders[units[u]];
    for (const Dep<Set>& dep : deps) {
      // A writer waits until the reader is done with the memory and tells it
      // when new data is there; a reader the other way round.
      const DepType wait = dep.kind == DepKind::kWrites ? DepType::WAR : DepType::RAW;
      const DepType signal = dep.kind == DepKind::kWrites ? DepType::RAW : DepType::WAR;
      order.decs.push_back({dep.partner, units[u], dep.memory, wait});
      order.incs.push_back({units[u], dep.partner, dep.memory, signal});
    }
  }
  return orders;
}

template <class Set>
InstructionBits EncodeFlags(const std::vector<BasicSema<Set>>& order,
                            const BasicSemaMap<Set>& flags) {
  InstructionBits bits;
  for (size_t i = 0; i < order.size(); ++i) bits.set(i, flags.at(order[i]));
  return bits;
}

template <class Set>
std::pair<uint32_t, uint32_t> ConvUnitTraits(const Arch& arch, const BasicUnit<Set>& unit) {
  if (unit.type != Mod::Convolution && unit.type != Mod::DepthwiseConv) return {0, 0};
  if (arch.act_unit_count < 1 || arch.convolution_unit_count < 0 ||
      arch.depthwise_conv_unit_count < 0) {
    throw std::invalid_argument("ConvUnitTraits: unit counts " +
                                std::to_string(arch.convolution_unit_count) + ", " +
                                std::to_string(arch.depthwise_conv_unit_count) + ", " +
                                std::to_string(arch.act_unit_count) + " form no unit groups");
  }
  const uint32_t convs = static_cast<uint32_t>(arch.convolution_unit_count / arch.act_unit_count);
  const uint32_t depthwise =
      static_cast<uint32_t>(arch.depthwise_conv_unit_count / arch.act_unit_count);
  const uint32_t group_size = unit.type == Mod::Convolution ? convs : depthwise;
  if (group_size == 0) {
    throw std::invalid_argument("ConvUnitTraits: fewer units of the kind of unit " +
                                std::to_string(unit.index) + " than act units");
  }
  const int32_t shift = Log2Ceil(int64_t{convs} + depthwise);
  const uint32_t group = unit.index / group_size;
  const uint32_t rest = unit.index % group_size;
  const uint32_t first_slot = unit.type == Mod::Convolution ? 0 : convs;
  // Unsigned 32-bit arithmetic: the hardware's own wrap-around, never UB.
  const uint32_t slot = (group << shift) + first_slot + rest;
  const uint32_t banks = static_cast<uint32_t>(arch.acc_mem_banks_per_conv);
  return {group, slot * banks * static_cast<uint32_t>(arch.acc_mem_bank_size)};
}

#define RUVO_INSTANTIATE_FLAG_ORDER(Set)                                                       \
  template std::vector<BasicUnit<Set>> GetOrderedUnits<Set>(const Arch&);                      \
  template BasicFlagOrders<Set> ModuleFlagOrder<Set>(const Arch&);                             \
  template InstructionBits EncodeFlags<Set>(const std::vector<BasicSema<Set>>&,                \
                                            const BasicSemaMap<Set>&);                         \
  template std::pair<uint32_t, uint32_t> ConvUnitTraits<Set>(const Arch&, const BasicUnit<Set>&);

RUVO_INSTANTIATE_FLAG_ORDER(VynSet)
RUVO_INSTANTIATE_FLAG_ORDER(olvet1::Olvet1Set)
#undef RUVO_INSTANTIATE_FLAG_ORDER

}  // namespace ruvo::vyn

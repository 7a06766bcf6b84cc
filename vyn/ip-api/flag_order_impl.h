#pragma once
// The flag-order templates, instantiated by each instruction set's own
// source for its unit tag.

#include <set>
#include <tuple>
#include <vector>

#include "vyn/ip-api/flag_order.h"

namespace ruvo::vyn {
namespace flag_order_detail {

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

inline void AppendUnits(Mod type, int32_t count, auto& units) {
  for (int32_t i = 0; i < count; ++i) units.push_back({type, static_cast<uint32_t>(i)});
}

}  // namespace flag_order_detail

template <class Set>
std::vector<BasicUnit<Set>> GetOrderedUnits(const Arch& arch) {
  std::vector<BasicUnit<Set>> units;
  flag_order_detail::AppendUnits(Mod::Convolution, arch.convolution_unit_count, units);
  flag_order_detail::AppendUnits(Mod::DepthwiseConv, arch.depthwise_conv_unit_count, units);
  flag_order_detail::AppendUnits(Mod::Act, arch.act_unit_count, units);
  flag_order_detail::AppendUnits(Mod::LoadTile, arch.tile_load_unit_count, units);
  flag_order_detail::AppendUnits(Mod::StoreTile, arch.tile_store_unit_count, units);
  flag_order_detail::AppendUnits(Mod::LoadWeight, arch.weight_load_unit_count, units);
  return units;
}

template <class Set>
BasicFlagOrders<Set> ModuleFlagOrder(const Arch& arch) {
  const std::vector<BasicUnit<Set>> units = GetOrderedUnits<Set>(arch);
  std::vector<BasicUnitTraits<Set>> traits;
  traits.reserve(units.size());
  for (const auto& unit : units) traits.push_back(TraitsOf(arch, unit));

  BasicFlagOrders<Set> orders;
  for (size_t u = 0; u < units.size(); ++u) {
    std::set<flag_order_detail::Dep<Set>> deps;
    for (size_t v = 0; v < units.size(); ++v) {
      if (v == u) continue;
      for (const auto& memory : traits[u].writes) {
        if (traits[v].reads.count(memory)) deps.insert({flag_order_detail::DepKind::kWrites, units[v], memory});
      }
      for (const auto& memory : traits[u].reads) {
        if (traits[v].writes.count(memory)) deps.insert({flag_order_detail::DepKind::kReads, units[v], memory});
      }
    }
    if (deps.empty()) continue;
    BasicFlagOrder<Set>& order = orders[units[u]];
    for (const flag_order_detail::Dep<Set>& dep : deps) {
      // A writer waits until the reader is done with the memory and tells it
      // when new data is there; a reader the other way round.
      const DepType wait = dep.kind == flag_order_detail::DepKind::kWrites ? DepType::WAR : DepType::RAW;
      const DepType signal = dep.kind == flag_order_detail::DepKind::kWrites ? DepType::RAW : DepType::WAR;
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

#define RUVO_INSTANTIATE_FLAG_ORDER(Set)                                                       \
  template std::vector<BasicUnit<Set>> GetOrderedUnits<Set>(const Arch&);                      \
  template BasicFlagOrders<Set> ModuleFlagOrder<Set>(const Arch&);                             \
  template InstructionBits EncodeFlags<Set>(const std::vector<BasicSema<Set>>&,                \
                                            const BasicSemaMap<Set>&);

}  // namespace ruvo::vyn

#pragma once
// Which semaphores each unit can wait on and signal, in the order of their
// bits in the two flag fields that end every instruction word.

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/bit_layout.h"
#include "vyn/ip-api/unit_memories.h"
#include "vyn/ip-api/units.h"

namespace ruvo::vyn {

// Entry i of both lists comes from the same partner and memory.
template <class Set>
struct BasicFlagOrder {
  std::vector<BasicSema<Set>> decs;  // semaphores the unit may wait on
  std::vector<BasicSema<Set>> incs;  // semaphores it may signal

  bool operator==(const BasicFlagOrder&) const = default;
};

template <class Set>
using BasicFlagOrders = std::map<BasicUnit<Set>, BasicFlagOrder<Set>>;

// Every unit of the architecture, in the order of the image header:
// convolution, depthwise, act, tile-load, tile-store, weight-load units,
// each kind by index.
template <class Set>
std::vector<BasicUnit<Set>> GetOrderedUnits(const Arch& arch);

// The flag order of every unit that shares a memory with another unit.
// Throws std::invalid_argument where ConvUnitTraits does.
template <class Set>
BasicFlagOrders<Set> ModuleFlagOrder(const Arch& arch);

// Bit i holds flags.at(order[i]): std::out_of_range ("map::at") when the
// map lacks a semaphore of the order; entries outside the order are ignored.
template <class Set>
InstructionBits EncodeFlags(const std::vector<BasicSema<Set>>& order,
                            const BasicSemaMap<Set>& flags);

using FlagOrder = BasicFlagOrder<VynSet>;
using FlagOrders = BasicFlagOrders<VynSet>;

}  // namespace ruvo::vyn

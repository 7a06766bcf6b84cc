#pragma once
// Where each unit's data lives: the memories every unit kind reads and
// writes, and the accumulator region of every act unit. The compiler, the
// synchronisation, the encoders and the simulator must see them alike.

#include <cstdint>
#include <set>
#include <utility>

#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/units.h"

namespace ruvo::vyn {

// (convolution + depthwise units) x 2 / act units: each act unit's region
// has room for that many banks, whether or not the counts divide evenly.
int64_t AccBanksPerAct(const Arch& arch);

// Log2 of the words of one act unit's region, its banks rounded up to a
// power of two: regions are found by shifting an address.
int32_t AccRegionShift(const Arch& arch);

// The first accumulator word of act unit `act`'s region.
int64_t AccRegionBase(const Arch& arch, int64_t act);

// The act unit whose region holds accumulator word `offset`: the index of
// the AccMem that its writers and readers synchronise on.
uint32_t AccRegionOf(const Arch& arch, int64_t offset);

// Convolution (or depthwise) units per act unit: act unit q reads units
// q n .. q n + n - 1 of the kind; any unit beyond act units x n feeds none.
int32_t UnitsPerAct(const Arch& arch, Mod type);

// For a convolution or depthwise unit: the index of the AccMem it writes and
// the base address of its accumulator area; (0, 0) for any other unit.
// Units are grouped per act unit, convolution units first, two banks each.
// Throws std::invalid_argument when the unit counts leave its group empty
// (fewer units of its kind than act units).
template <class Set>
std::pair<uint32_t, uint32_t> ConvUnitTraits(const Arch& arch, const BasicUnit<Set>& unit);

template <class Set>
struct BasicUnitTraits {
  std::set<BasicMem<Set>> reads;
  std::set<BasicMem<Set>> writes;
};

// Two units that share a memory, one writing it, synchronise through
// semaphores on it. Throws std::runtime_error "Unknown Mod type detected."
// for a unit type outside the six kinds.
template <class Set>
BasicUnitTraits<Set> TraitsOf(const Arch& arch, const BasicUnit<Set>& unit);

}  // namespace ruvo::vyn

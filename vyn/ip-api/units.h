#pragma once
// Units, memories and semaphores of the accelerator. Both instruction sets
// use the same shapes; each instantiates them over its own tag so that the
// records of the two sets stay distinct types.

#include <compare>
#include <cstdint>
#include <map>
#include <ostream>

namespace ruvo::vyn {

enum class Mod : int32_t {
  Convolution = 0,
  DepthwiseConv = 1,
  Act = 2,
  StoreTile = 3,
  LoadTile = 4,
  LoadWeight = 5,
};

enum class MemType : int32_t {
  DataMem = 0,
  AccMem = 1,
  WeightMem = 2,
  ExternalDataBuf = 3,
  ExternalWeightBuf = 4,
};

enum class DepType : int32_t {
  RAW = 0,  // the signalling unit wrote the memory, the waiting unit reads it
  WAR = 1,  // the signalling unit finished reading, the waiting unit overwrites
};

template <class Set>
struct BasicUnit {
  Mod type = Mod::Convolution;
  uint32_t index = 0;

  auto operator<=>(const BasicUnit&) const = default;
};

template <class Set>
struct BasicMem {
  using Type = MemType;

  Type type = Type::DataMem;
  uint32_t index = 0;

  // The data and weight memories are single instances.
  static const BasicMem DataMem;
  static const BasicMem WeightMem;

  auto operator<=>(const BasicMem&) const = default;
};

template <class Set>
inline const BasicMem<Set> BasicMem<Set>::DataMem{MemType::DataMem, 0};
template <class Set>
inline const BasicMem<Set> BasicMem<Set>::WeightMem{MemType::WeightMem, 0};

// Ordered by signalling unit, waiting unit, memory, kind: kinds compare
// signed, indices unsigned, as the defaulted comparison of the members does.
template <class Set>
struct BasicSema {
  BasicUnit<Set> from;  // signals it: in the incs of its instructions
  BasicUnit<Set> to;    // waits on it: in the decs of its instructions
  BasicMem<Set> memory;
  DepType dep_type = DepType::RAW;

  auto operator<=>(const BasicSema&) const = default;
};

// Semaphores an instruction waits on (decs) or signals (incs). False entries
// name semaphores of the unit that the instruction leaves alone.
template <class Set>
using BasicSemaMap = std::map<BasicSema<Set>, bool>;

void PrintUnit(std::ostream& os, Mod type, uint32_t index);
void PrintMem(std::ostream& os, MemType type, uint32_t index);

template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicUnit<Set>& unit) {
  PrintUnit(os, unit.type, unit.index);
  return os;
}

template <class Set>
std::ostream& operator<<(std::ostream& os, BasicMem<Set> mem) {
  PrintMem(os, mem.type, mem.index);
  return os;
}

// "(" then "Sema(from,to,memory,RAW|WAR), " for every true entry, then ")".
template <class Set>
std::ostream& operator<<(std::ostream& os, const BasicSemaMap<Set>& semas) {
  os << '(';
  for (const auto& [sema, set] : semas) {
    if (!set) continue;
    os << "Sema(" << sema.from << ',' << sema.to << ',' << sema.memory
       << (sema.dep_type == DepType::RAW ? ",RAW" : ",WAR") << "), ";
  }
  return os << ')';
}

struct VynSet {};

using Unit = BasicUnit<VynSet>;
using Mem = BasicMem<VynSet>;
using Sema = BasicSema<VynSet>;
using SemaMap = BasicSemaMap<VynSet>;

}  // namespace ruvo::vyn

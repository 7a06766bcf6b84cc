#pragma once
// The accelerator's execution units as the compiler sees them.

#include <cstdint>
#include <string_view>
#include <vector>

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

enum class Module : int32_t {
  LOAD_WEIGHT = 0,
  LOAD_TILE = 1,
  STORE_TILE = 2,
  CONVOLUTION = 3,
  DW_CONVOLUTION = 4,
  ACT = 5,
  MERGE_SUB_TILES = 6,  // the kind of MergeSubTiles; no unit has it
};

// "LOADW", "LOADT", "STORE", "CONV", "DWCONV", "ACT", as semaphore keys
// print the kinds. Throws std::runtime_error "Unknown Module value
// provided." for a kind without units (MergeSubTiles's included).
std::string_view ModuleName(Module module);

struct Unit {
  Module type = Module::LOAD_WEIGHT;
  int32_t id = 0;  // index among the units of its type

  bool operator==(const Unit&) const = default;
  auto operator<=>(const Unit&) const = default;
};

// Every unit of the architecture: convolution units first, then depthwise,
// act, tile-load, tile-store and weight-load units, each by index.
std::vector<Unit> GetUnits(const vyn::Arch& arch);

}  // namespace ruvo::compile

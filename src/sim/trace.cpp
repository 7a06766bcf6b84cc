// Preparation of the per-subgraph transaction trace directories.

#include <fstream>
#include <stdexcept>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {

// Truncation creates the file or empties an existing one, so records of an earlier run into the
// same directory do not linger.
void CreateEmpty(const std::filesystem::path& file) {
  std::ofstream os(file, std::ios::trunc);
  if (!os) throw std::runtime_error("Cannot write transaction trace " + file.string());
}

}  // namespace

// Stores the directory and the flag that OpenTrace reads, then gives each unit a directory of its
// own, with one empty file per channel.
void Machine::SetTraceTransactions(const std::filesystem::path& dir, const UnitCode& code) {
  trace_dir_ = dir;
  trace_transactions_ = true;
  const std::pair<vyn::Mod, int32_t> counts[] = {
      {vyn::Mod::Convolution, arch_.convolution_unit_count},
      {vyn::Mod::DepthwiseConv, arch_.depthwise_conv_unit_count},
      {vyn::Mod::Act, arch_.act_unit_count},
      {vyn::Mod::StoreTile, arch_.tile_store_unit_count},
      {vyn::Mod::LoadTile, arch_.tile_load_unit_count},
      {vyn::Mod::LoadWeight, arch_.weight_load_unit_count}};
  for (const auto& [kind, count] : counts) {
    for (int32_t u = 0; u < count; ++u) {
      const auto unit_dir = dir / (kind_names_.at(kind) + std::to_string(u));
      std::filesystem::create_directories(unit_dir);
      // A unit with no entry in the code still gets its directory and channel files, and is marked
      // by this extra file.
      if (!code.contains(vyn::Unit{kind, static_cast<uint32_t>(u)})) CreateEmpty(unit_dir / "blank");
      for (int32_t j = 0; j < arch_.channels; ++j) {
        CreateEmpty(unit_dir / ("ch" + std::to_string(j) + ".hex"));
      }
    }
  }
}

// Tracing takes both the caller's request and an earlier SetTraceTransactions; otherwise the trace
// is opened disabled.
DumpTransaction Machine::OpenTrace(const vyn::Unit& unit, bool enabled) const {
  return DumpTransaction(enabled && trace_transactions_, trace_dir_, kind_names_.at(unit.type),
                         static_cast<int>(unit.index), arch_.channels);
}

}  // namespace ruvo::sim::detail

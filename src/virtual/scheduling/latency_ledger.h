#pragma once
// The list scheduler's cost model: per instruction how many cycles it keeps
// its unit busy (module latency) and how much later its result can be read
// (data latency). A fixed analytic model of the accelerator, worked out once
// from the instruction records; nothing is measured.

#include <cstdint>
#include <unordered_map>
#include <utility>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

class LatencyLedger {
 public:
  // {module latency, data latency}
  using Latencies = std::pair<int32_t, int32_t>;

  // Keeps a pointer to arch. The beats per pixel of a transfer are
  // channels * a_width / axi_data_width; axi_data_width below 1 throws
  // std::invalid_argument.
  explicit LatencyLedger(const vyn::Arch& arch);

  // Replaces every entry by those of the code. Throws std::invalid_argument,
  // naming the instruction and the fields, for a module latency below 1
  // (MergeSubTiles takes none) or a latency beyond 32 bits; the ledger is
  // left empty then.
  void Populate(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

  // Throws std::out_of_range for an instruction the ledger does not hold.
  const Latencies& at(instructions::InstrId id) const { return latencies_.at(id); }
  // Null for an instruction the ledger does not hold.
  const Latencies* find(instructions::InstrId id) const {
    const auto found = latencies_.find(id);
    return found == latencies_.end() ? nullptr : &found->second;
  }

  // The module latency of a convolution; refused as by Populate.
  int32_t ModuleLatency(const instructions::Convolution& conv) const;

  int32_t beats_per_pixel() const { return beats_per_pixel_; }

 private:
  const vyn::Arch* arch_;
  int32_t beats_per_pixel_;
  std::unordered_map<instructions::InstrId, Latencies> latencies_;
};

}  // namespace ruvo::compile::schedule

#pragma once
// Where one list-scheduler run lost time: per instruction the cycle at which
// its last dependency completed and the span it ran. The optimiser spends its
// moves on the instructions that waited longest.

#include <cstdint>
#include <set>
#include <unordered_map>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::compile::schedule {

struct WaitingInstructions {
  WaitingInstructions() { released_at_.set_empty_key(instructions::InstrId{0}); }

  // Waiting time is start minus release; an instruction without a release
  // time counts as released at cycle 0. Both lists run longest wait first,
  // equal waits in ascending id. Ids missing from the code throw
  // std::out_of_range.

  // The instructions whose span touches the window (bounds inclusive), not
  // excluded, leaving out weight, tile and placeholder loads. Only an id
  // whose span touches the window is looked up in the code.
  std::vector<instructions::InstrId> MostWaiting(
      const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const Span& window,
      const std::set<instructions::InstrId>& excluded) const;
  // The given instructions but weight and tile loads; an id without a span
  // throws std::out_of_range.
  std::vector<instructions::InstrId> MostWaiting(
      const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
      const std::vector<instructions::InstrId>& ids) const;

  // Instructions without dependencies have no entry.
  google::dense_hash_map<instructions::InstrId, int64_t> released_at_;
  SpanTable spans_;
};

}  // namespace ruvo::compile::schedule

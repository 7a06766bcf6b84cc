#pragma once
// Where one list-scheduler run lost time: per instruction the cycle at which
// its last dependency completed and the span it ran. The optimiser spends its
// moves on the instructions that waited longest.

#include <cstdint>
#include <unordered_map>

#include <sparsehash/dense_hash_map>

#include "virtual/instr_id.h"
#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

struct WaitingInstructions {
  WaitingInstructions() { released_at_.set_empty_key(instructions::InstrId{0}); }

  // Instructions without dependencies have no entry.
  google::dense_hash_map<instructions::InstrId, int64_t> released_at_;
  std::unordered_map<instructions::InstrId, Span> spans_;
};

}  // namespace ruvo::compile::schedule

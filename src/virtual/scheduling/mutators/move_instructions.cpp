/*
 * Draws a random window, lets a geometric draw pick one of the instructions that waited in it, and
 * moves that instruction in the working copy, which is handed out only when the move reports
 * success.
 */
#include "virtual/scheduling/mutators/move_instructions.h"

#include <set>

#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace ruvo::compile::schedule {

std::optional<Solution> MoveInstructions::Next() {
  if (!TakePending()) return std::nullopt;
  const Span& window =
      windows_.at(partition_->random().NextInt(static_cast<int32_t>(windows_.size())));
  const instructions::InstrId id = RandMostWaitingInstr(*partition_, window, {});
  // Id 0 means nothing waited in the window.
  if (id == instructions::InstrId{0}) return std::nullopt;
  const bool moved = IsConvOrAct(*partition_, id)
                         ? MoveSuperConvOfToRandUnit(*partition_, working(), id)
                         : MoveInstrToRandUnit(*partition_, working(), id);
  if (!moved) return std::nullopt;
  return TakeWorking();
}

}  // namespace ruvo::compile::schedule

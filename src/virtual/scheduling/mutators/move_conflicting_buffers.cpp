/*
 * Reassigns one buffer instance to a different bank of the same memory kind. Depending on
 * consider_allocation_, the instance comes from those the list scheduler found no room for, or
 * from the port conflicts in a random time window. Next then draws another bank, rejects it if it
 * clashes, and changes only that bank assignment in the working copy.
 */
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"

#include <vector>

#include "ir/internal_check.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
std::string MoveConflictingBuffers::Name() const {
  return consider_allocation_ ? "MoveConflictingBuffers<1>" : "MoveConflictingBuffers<0>";
}

std::optional<Solution> MoveConflictingBuffers::Next() {
  if (!TakePending()) return std::nullopt;
  const Solution& solution = current();
  Random& random = partition_->random();

  std::vector<BufInstance> listed;
  if (consider_allocation_) {
    const auto& unplaced = partition_->list_scheduler().replay_instances();
    listed.assign(unplaced.begin(), unplaced.end());
  } else {
    const Span& window = windows_.at(random.NextInt(static_cast<int32_t>(windows_.size())));
    listed = solution.conflicting_buffers.Get(window, {});
  }
  const std::optional<BufInstance> buf = PickConflictingInstance(random, solution, listed);
  if (!buf) return std::nullopt;

  const auto old = solution.bank_of.find(*buf);
  RUVO_CHECK(old != solution.bank_of.end())
      << "solution_.bank_of.find(buf) != solution_.bank_of.end()";
  const Memory memory = buffer::BufType(buf->id);
  // With one bank no other exists: the redraw below would never end.
  if (BankCount(partition_->arch(), memory) == 1) return std::nullopt;
  // Starting from the old bank forces at least one draw, and the loop repeats until the index
  // differs.
  Bank bank = old->second;
  while (bank == old->second) bank = Bank{memory, random.DrawBank(memory)};

  const DuplicateHelper helper(*partition_);
  // A clash ends the attempt without trying a further bank.
  if (helper.isIncompatible(buf->id, bank) ||
      helper.AnyDuplicateOfAnyBufHasSameBank(buf->id, bank)) {
    return std::nullopt;
  }
  // The instance itself is skipped, as it is the one leaving its bank. With siblings in banks 0
  // and 1, moving the first to 1 would fail here.
  for (const BufInstance::Id dup : solution.instances_of.at(buf->id)) {
    if (dup == buf->dup) continue;
    RUVO_CHECK(solution.bank_of.at(DupOf(buf->id, dup)) != bank)
        << "Not allowed to assign duplicate to same bank as other duplicates of same buffer";
  }
  // The instance keeps its id, so instances_of needs no change.
  working().AssignBank(*buf, bank);
  return TakeWorking();
}

}  // namespace ruvo::compile::schedule

// Kept apart from the rest of the solution's operations: only this one
// reads a replay.
#include <algorithm>

#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {

// Works in two steps, and the order matters: copies without readers leave instances_of first,
// because the helper receives this solution and should spread banks only over copies still in use.
bool Solution::AssignBanksDuplicates(Partition& partition) {
  const auto& readers = partition.list_scheduler().readers();
  for (auto& [buf, ids] : instances_of) {
    if (ids.size() < 2) continue;
    std::erase_if(ids, [&, &b = buf](BufInstance::Id id) {
      // Id 0 stays even when nothing reads it; the other ids go when their reader count is missing
      // or not positive.
      if (id == 0) return false;
      const auto count = readers.find(DupOf(b, id));
      return count == readers.end() || count->second <= 0;
    });
  }
  const ScheduleRun run{partition.InstructionSpan(), partition.Evaluate(),
                        partition.list_scheduler().instance_of()};
  const auto banks =
      DuplicateHelper(partition.code(), *this, partition.buffer_ledger(), partition.arch(), run)
          .AssignBanks();
  // emplace keeps a bank that an instance already has.
  for (const auto& [instance, bank] : banks) bank_of.emplace(instance, bank);
  return !banks.empty();
}

}  // namespace ruvo::compile::schedule

/*
 * Gives one buffer an additional instance in a randomly drawn bank. Next picks a conflicting
 * instance from a random time window, then goes through the buffers read together with it and
 * takes the first that passes the checks on writers, bank and instance count. The working copy is
 * changed only after those checks, and when no buffer passes nothing is returned.
 */
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"

#include <algorithm>
#include <set>
#include <vector>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

std::optional<Solution> DuplicateConflictingBuffers::Next() {
  if (!TakePending()) return std::nullopt;
  const Solution& solution = current();
  Random& random = partition_->random();
  const vyn::Arch& arch = partition_->arch();

  const Span& window = windows_.at(random.NextInt(static_cast<int32_t>(windows_.size())));
  std::vector<BufInstance> listed = solution.conflicting_buffers.Get(window, {});
  // Buffers that already have num_data_targets instances leave the list before the pick, so the
  // draw is not spent on them.
  std::erase_if(listed, [&](const BufInstance& instance) {
    return static_cast<int64_t>(solution.instances_of.at(instance.id).size()) ==
           arch.num_data_targets;
  });
  const std::optional<BufInstance> buf = PickConflictingInstance(random, solution, listed);
  if (!buf) return std::nullopt;
  RUVO_CHECK(solution.bank_of.count(*buf) != 0)
      << "solution_.bank_of.find(buf) != solution_.bank_of.end() " << buf->id << "|" << buf->dup
      << " has no bank assignment";

  const DuplicateHelper helper(*partition_);
  for (const buffer::XBuf& b : solution.BuffersReadTogether(buf->id, partition_->code())) {
    const auto& writers = partition_->buffer_ledger().producers.at(b);
    // A single writer that cannot write duplicates rules the buffer out; one with no writers
    // passes.
    if (!std::all_of(writers.begin(), writers.end(),
                     [&](instructions::InstrId w) { return helper.CanWriteDuplicates(w); })) {
      continue;
    }
    const Memory memory = buffer::BufType(b);
    // One draw per buffer: a bank that clashes is not redrawn, the loop goes on to the next
    // buffer.
    const Bank bank{memory, random.DrawBank(memory)};
    if (helper.isIncompatible(b, bank) || helper.AnyDuplicateOfAnyBufHasSameBank(b, bank)) {
      continue;
    }
    // A negative limit adds no duplicate.
    const int64_t limit =
        std::min<int64_t>(partition_->config().max_data_duplication, arch.num_data_targets);
    const auto instances = solution.instances_of.find(b);
    const int64_t count = instances == solution.instances_of.end()
                              ? 0
                              : static_cast<int64_t>(instances->second.size());
    // With max_data_duplication 2 and 8 data targets the limit is 2: a buffer with one instance
    // gets a second, one with two is skipped.
    if (count >= limit) continue;
    const BufInstance::Id id = partition_->instance_id_gen().Next();
    Solution& candidate = working();
    // The instance list and the bank table change together, since other code looks up a bank for
    // every listed instance.
    candidate.instances_of[b].push_back(id);
    candidate.AssignBank(DupOf(b, id), bank);
    return TakeWorking();
  }
  return std::nullopt;
}

}  // namespace ruvo::compile::schedule

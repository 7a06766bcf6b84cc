/*
 * Init collects the buffers that have several instances; Next draws one of them and removes its
 * first unread duplicate from a fresh copy of the current solution.
 */
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"

#include <algorithm>

#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace ruvo::compile::schedule {

void RemoveUnusedDuplicatedBuffers::Init(const Solution& solution) {
  WorkingCopyMutator::Init(solution);
  duplicated_buffers_.clear();
  for (const auto& [buf, ids] : current().instances_of) {
    if (ids.size() > 1) duplicated_buffers_.push_back(buf);
  }
  // Keeps Next from drawing an index into an empty list.
  pending_ = !duplicated_buffers_.empty();
}

std::optional<Solution> RemoveUnusedDuplicatedBuffers::Next() {
  if (!TakePending()) return std::nullopt;
  Solution candidate = current();
  const buffer::XBuf& buf = duplicated_buffers_[partition_->random().NextInt(
      static_cast<int32_t>(duplicated_buffers_.size()))];
  auto& ids = candidate.instances_of.at(buf);
  const auto& readers = partition_->list_scheduler().readers();
  const auto unread = std::find_if(ids.begin(), ids.end(), [&](BufInstance::Id id) {
    if (id == 0) return false;
    const auto count = readers.find(DupOf(buf, id));
    // A duplicate without an entry counts as unread, just like one with a count of zero.
    return count == readers.end() || count->second <= 0;
  });
  if (unread == ids.end()) return std::nullopt;
  // The bank entry goes first, because erasing from ids invalidates the iterator that names the
  // duplicate.
  candidate.bank_of.erase(DupOf(buf, *unread));
  ids.erase(unread);
  return candidate;
}

}  // namespace ruvo::compile::schedule

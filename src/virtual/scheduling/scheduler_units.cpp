/*
 * Finds the nearest compute predecessor and successor of an instruction in a given order, and
 * redirects an instruction's sources from one buffer to another with the help of the run's buffer
 * ledger.
 */
#include <algorithm>
#include <stdexcept>
#include <variant>

#include <glog/logging.h>

#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/rewire.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::schedule {

// Walks back from n and answers -1 if no predecessor comes before it, as ClosestSucc answers
// order.size(), so both results are exclusive bounds. The binary search needs the predecessor list
// ascending.
int32_t Scheduler::ClosestPred(const std::vector<AnyId>& order, int32_t n) const {
  const auto& predecessors = compute_predecessors_.at(order.at(n));
  for (int32_t i = n - 1; i >= 0; --i) {
    if (std::binary_search(predecessors.begin(), predecessors.end(), order[i])) return i;
  }
  return -1;
}

// The mirror of ClosestPred: it walks forward and needs the successor list ascending.
int32_t Scheduler::ClosestSucc(const std::vector<AnyId>& order, int32_t n) const {
  const auto& successors = compute_successors_.at(order.at(n));
  const auto size = static_cast<int32_t>(order.size());
  for (int32_t i = n + 1; i < size; ++i) {
    if (std::binary_search(successors.begin(), successors.end(), order[i])) return i;
  }
  return size;
}

void Scheduler::Rewire(instructions::VirtualInstruction* instruction, const buffer::XBuf& from,
                       const buffer::XBuf& to) {
  // Every field the scheduler meets is in its ledger: a missing one throws.
  RewireSources(*instruction, from, to,
                [this](const buffer::XBuf& buf) { return &run_.buffer_ledger.AliasOf(buf); });
}

void Scheduler::DumpSchedule(const Partition&, const std::string&, bool) {}

}  // namespace ruvo::compile::schedule

/*
 * Runs one try of a local search move. Init cuts the time windows from the last replay, then Next
 * hands over candidates one at a time, and each is replayed on the partition until one is accepted
 * or Next gives nothing. An accepted candidate goes back to the caller; the partition's own
 * solution is not replaced here. WorkingCopyMutator adds a copy made on demand and a flag for
 * giving one candidate per try.
 */
#include "virtual/scheduling/mutators/solution_mutator.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/partition.h"

namespace ruvo::compile::schedule {
namespace {

// A try keeps its edits of the ledger's bank constraints unless it ends
// without a candidate.
class LedgerUndo {
 public:
  explicit LedgerUndo(BufferLedger* ledger) : ledger_(ledger) {
    if (ledger_ != nullptr) ledger_->OpenUndo();
  }
  LedgerUndo(const LedgerUndo&) = delete;
  LedgerUndo& operator=(const LedgerUndo&) = delete;
  // Closes on every way out of the try, an exception of the replay included; only Undo brings the
  // old constraints back.
  ~LedgerUndo() {
    if (ledger_ != nullptr) ledger_->CloseUndo();
  }
  void Undo() {
    if (ledger_ != nullptr) ledger_->Undo();
  }

 private:
  BufferLedger* ledger_;
};

}  // namespace

std::vector<Span> CutWindows(int64_t makespan, int32_t count, int32_t keep) {
  if (count == 1) return {Span(0, std::numeric_limits<int64_t>::max())};
  std::vector<Span> windows;
  // With makespan 103 and count 4, w is 25 and the windows run from [0, 25] to [75, 100]; a
  // makespan below count gives w = 0 and only [0, 0] windows. count must not be 0.
  const int64_t w = makespan / count;
  for (int32_t i = 0; i < count; ++i) {
    if (keep < 0 || keep == i) windows.emplace_back(w * i, w * (i + 1));
  }
  return windows;
}

void SolutionMutator::Init(const Solution&) {
  // One window needs no replay; an empty span table cuts [0, 0] windows.
  int64_t makespan = 0;
  if (num_windows_ != 1) {
    // Throws std::logic_error when the partition has no list scheduler yet, so several windows
    // need a replay first.
    for (const auto& [id, span] : partition_->InstructionSpan()) {
      makespan = std::max(makespan, span.end);
    }
  }
  windows_ = CutWindows(makespan, num_windows_, window_);
}

bool SolutionMutator::StateMustBeSaved() {
  const SchedulerConfig& config = partition_->config();
  return config.shared_data_mode || config.shared_weight_mode || config.wide_input_mode ||
         config.wide_kernel_mode;
}

MutationResult SolutionMutator::operator()(const Partition& partition, int64_t cost,
                                           bool side_grades) {
  std::optional<MutationResult> accepted = Try(partition, cost, side_grades);
  if (!accepted) return {cost, partition_->solution(), false};
  return std::move(*accepted);
}

std::optional<MutationResult> SolutionMutator::Try(const Partition& partition, int64_t cost,
                                                   bool side_grades) {
  RUVO_CHECK(&partition == partition_);
  // Runs before the undo opens, so ledger edits made in an Init would not be taken back.
  Init(partition_->solution());
  LedgerUndo undo(StateMustBeSaved() ? &partition_->buffer_ledger() : nullptr);
  while (true) {
    std::optional<Solution> candidate = Next();
    if (!candidate) {
      undo.Undo();
      return std::nullopt;
    }
    try {
      partition_->Schedule(*candidate, false);
    } catch (const std::logic_error&) {
      // The partition's scheduler must describe the current solution again.
      partition_->Schedule(partition_->solution(), false);
      ++num_invalid_;
      continue;
    }
    const int64_t c = partition_->Evaluate();
    // At cost 1000, a replay of 1010 is dropped, 990 adds 10 to the total improvement, and 1000
    // passes only as a side-grade.
    if (c > cost) continue;
    if (c < cost) {
      total_improvement_ += static_cast<uint64_t>(cost - c);
      ++num_improved_;
      return MutationResult{c, std::move(*candidate), true};
    }
    if (side_grades && !no_side_grades_) {
      ++num_side_grades_;
      return MutationResult{cost, std::move(*candidate), false};
    }
  }
}

std::string StatisticsLine(const std::string& name, uint64_t invalid, uint64_t improved,
                           uint64_t side_grades, uint64_t total_improvement) {
  const double average = improved == 0 ? 0.0
                                       : static_cast<double>(static_cast<float>(total_improvement) /
                                                             static_cast<float>(improved));
  std::ostringstream line;
  line << name << " | Invalid: " << invalid << " Improved: " << improved
       << " Side-grade: " << side_grades << " Total-improvement: " << total_improvement
       << " Average-improvement: " << average;
  return line.str();
}

std::string SolutionMutator::Statistics() const {
  return StatisticsLine(Name(), num_invalid_, num_improved_, num_side_grades_, total_improvement_);
}

void WorkingCopyMutator::Init(const Solution& solution) {
  SolutionMutator::Init(solution);
  current_ = &solution;
  // A Next that edited the copy and then gave nothing leaves it behind; it must not leak into this
  // try.
  working_.reset();
  pending_ = true;
}

Solution& WorkingCopyMutator::working() {
  if (!working_) working_ = *current_;
  return *working_;
}

Solution WorkingCopyMutator::TakeWorking() {
  Solution taken = std::move(working());
  // A moved-from optional still holds a value, so without the reset the next working() would
  // return the emptied solution.
  working_.reset();
  return taken;
}

// Reading the flag clears it, so a second Next in the same try gives nothing and the loop in Try
// ends.
bool WorkingCopyMutator::TakePending() {
  const bool armed = pending_;
  pending_ = false;
  return armed;
}

}  // namespace ruvo::compile::schedule

// The randomised local search over one partition's solution: a pre phase of
// single moves of the instructions that waited longest, then rounds of the
// mutator list, both in checkpointed chunks of 1000 iterations.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ir/internal_check.h"
#include "config/scheduler_config.h"
#include "virtual/scheduling/checkpoint_name.h"
#include "virtual/scheduling/mutators/optimizer_mutators.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/optimization_aborted.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

// Checkpoints are named after the end of their chunk, so this size also decides which ones a later
// run finds. A budget of 2500 gives chunks ending at 1000, 2000 and 2500.
constexpr int64_t kChunk = 1000;

// In 64 bits: the budget may lie just below the int limit.
int64_t ChunkEnd(int64_t i, int budget) { return std::min<int64_t>(i + kChunk, budget); }

// The narrowing is lossless: an end never exceeds the budget, which is an int.
std::string ChunkName(int64_t end) { return FormatChunkNumber(static_cast<int32_t>(end)); }

// Clamps first, because a negative budget cast to unsigned would become a huge total.
uint64_t Total(int budget) { return static_cast<uint64_t>(std::max(budget, 0)); }

void ShowIteration(ProgressBars& bars, uint64_t bar, int64_t cost, int64_t iteration, int budget) {
  ProgressBar& b = bars[bar];
  b.set_postfix_text(std::to_string(cost) + " " + std::to_string(iteration) + "/" +
                     std::to_string(budget));
  b.tick();
  b.print_progress();
}

// A phase can end before its budget is used up, so ticks alone may not finish the bar.
void Complete(ProgressBars& bars, uint64_t bar) {
  ProgressBar& b = bars[bar];
  b.mark_as_completed();
  b.print_progress();
}

// Prints at zero so the bar shows before the first, possibly slow, iteration is done. The returned
// index is how later calls reach the bar.
uint64_t AddBar(ProgressBars& bars, const std::string& label, int budget,
                ProgressBar::Remaining remaining) {
  const uint64_t bar = bars.AddProgressBar(label, Total(budget), false, remaining);
  ProgressBar& b = bars[bar];
  b.set_progress(0);
  b.print_progress();
  return bar;
}

// Rounds first + 1 to end of a main phase of budget rounds.
struct RoundRange {
  int64_t first;
  int64_t end;
  int budget;
};

struct MutatorRounds {
  int64_t next;  // the round the stop came before, end + 1 when none did
  bool improved;
};

// Every mutator in turn per round, each keeping what it found. A round on a
// code of many small tiles can take a second: an interrupt is honoured at
// the next round, not the next chunk.
MutatorRounds RunMutatorRounds(Partition& partition,
                               const std::vector<std::unique_ptr<SolutionMutator>>& mutators,
                               const RoundRange& range, int64_t& cost, std::atomic<bool>& stop,
                               std::atomic<bool>& error, ProgressBars* bars, uint64_t bar) {
  bool improved = false;
  // Rounds count from 1: first 1000 and end 2000 run 1001 to 2000 and return 2001. A stop seen
  // before round 1500 returns 1500, which the caller recognises as not past the end.
  int64_t k = range.first + 1;
  for (; k <= range.end && !stop; ++k) {
    // An error leaves by exception, while a stop returns normally with the solution found so far.
    if (error) throw OptimizationAborted();
    for (const auto& mutator : mutators) {
      std::optional<MutationResult> result = mutator->Try(partition, cost, true);
      if (!result) continue;  // the solution stands at its cost
      const int64_t cost1 = result->cost;
      // A mutator may return a solution of equal cost, never a worse one. Whether that counts as
      // improved is the mutator's own verdict, not a cost comparison.
      RUVO_CHECK(cost1 <= cost);
      improved = improved || result->improved;
      partition.solution() = std::move(result->solution);
      cost = cost1;
    }
    if (bars != nullptr) ShowIteration(*bars, bar, cost, k, range.budget);
  }
  return {k, improved};
}

}  // namespace

// Uses the scheduler's name as the stem for checkpoints.
void Scheduler::OptimizePartition(Partition& partition, int pre, int main,
                                  std::atomic<bool>& stop, std::atomic<bool>& error) {
  OptimizePartition(partition, pre, main, stop, error, name_);
}

void Scheduler::OptimizePartition(Partition& partition, int pre, int main, std::atomic<bool>& stop,
                                  std::atomic<bool>& error, const std::string& stem) {
  // The initial solution is replayed first because the dump and the duplicates' instruction spans
  // are taken from the partition.
  partition.Schedule(partition.solution(), true);
  DumpSchedule(partition, "initial_schedule");
  if (config_->initial_duplicates) {
    partition.solution().InitialDuplicates(partition.code(), partition.buffer_ledger(),
                                           partition.InstructionSpan(), *arch_, *config_,
                                           partition.instance_id_gen(), partition.random());
    // The duplicates changed the solution, so it is replayed before banks are assigned to them.
    partition.Schedule(partition.solution(), false);
    partition.solution().AssignBanksDuplicates(partition);
  }
  const int64_t cost = PrePhase(partition, pre, partition.Evaluate(), stop, error, stem);
  MainPhase(partition, main, cost, stop, error, stem);
  DumpSchedule(partition, "best_schedule");
}

// Returns the cost of a fresh replay with the flag false, not the last cost of the search, whose
// replays pass true. The main phase replays with false as well, so its costs start from a
// comparable value.
int64_t Scheduler::PrePhase(Partition& partition, int pre, int64_t cost, std::atomic<bool>& stop,
                            std::atomic<bool>& error, const std::string& stem) {
  const bool bars = config_->progress_bars;
  const uint64_t bar =
      bars ? AddBar(bars_, name_ + " pre scheduling ", pre, ProgressBar::Remaining::kShown) : 0;
  for (int64_t i = 0; i < pre && !stop;) {
    const int64_t end = ChunkEnd(i, pre);
    const std::string checkpoint = "pre" + ChunkName(end);
    // A chunk with a checkpoint is not searched again. Its solution replaces the current one and
    // the cost comes from replaying it.
    if (LoadSolution(partition, stem, checkpoint)) {
      partition.Schedule(partition.solution(), true);
      cost = partition.Evaluate();
      i = end;
      continue;
    }
    // False means nothing was waiting, so further chunks would find no candidate either; the phase
    // ends without saving this one.
    if (!PreChunk(partition, i, end, pre, cost, stop, error, bar)) break;
    // Stopped inside the chunk: a part of one is no checkpoint.
    if (i < end) break;
    SaveSolution(partition.solution(), stem, checkpoint);
  }
  if (bars) Complete(bars_, bar);
  partition.Schedule(partition.solution(), false);
  DumpSchedule(partition, "initial_schedule_with_conflicts");
  return partition.Evaluate();
}

void Scheduler::MainPhase(Partition& partition, int main, int64_t cost, std::atomic<bool>& stop,
                          std::atomic<bool>& error, const std::string& stem) {
  const bool bars = config_->progress_bars;
  const std::vector<std::unique_ptr<SolutionMutator>> mutators =
      OptimizerMutators(partition, code_, config_->consider_allocation);
  // The main phase mostly ends long before its budget, at a chunk without
  // improvement.
  const uint64_t bar =
      bars ? AddBar(bars_, name_ + " scheduling ", main, ProgressBar::Remaining::kHidden) : 0;
  for (int64_t i = 0; i < main && !stop;) {
    const int64_t end = ChunkEnd(i, main);
    const std::string checkpoint = ChunkName(end);
    bool improved = false;
    if (LoadSolution(partition, stem, checkpoint)) {
      partition.Schedule(partition.solution(), false);
      const int64_t loaded = partition.Evaluate();
      // A loaded chunk brings no mutator verdicts, so improvement is read off the costs. Equal
      // cost counts as none and ends the phase below.
      improved = loaded < cost;
      cost = loaded;
      i = end;
    } else {
      const MutatorRounds rounds = RunMutatorRounds(partition, mutators, {i, end, main}, cost, stop,
                                                    error, bars ? &bars_ : nullptr, bar);
      improved = rounds.improved;
      partition.Schedule(partition.solution(), false);
      // Holds the costs the mutators reported against a full replay, also after a stop.
      RUVO_CHECK(cost == partition.EstimatedTime());
      // A stop inside the chunk leaves the better solution in the partition but writes no
      // checkpoint. A stop raised after the last round still counts as a full chunk and is saved.
      if (rounds.next <= end) break;
      i = end;
      DumpSchedule(partition, "schedule_at" + ChunkName(i));
      DumpSchedule(partition, "best_schedule");
      SaveSolution(partition.solution(), stem, checkpoint);
    }
    if (!improved) break;
  }
  if (bars) Complete(bars_, bar);
}

// Advances i and cost in the caller. The result is false only when no instruction waits; a stop
// returns true with i short of end, which is how PrePhase tells the two apart.
bool Scheduler::PreChunk(Partition& partition, int64_t& i, int64_t end, int pre, int64_t& cost,
                         std::atomic<bool>& stop, std::atomic<bool>& error, uint64_t bar) {
  const Span everything(0, std::numeric_limits<int64_t>::max());
  bool moved_all = true;
  for (; i < end && !stop; ++i) {
    if (error) throw OptimizationAborted();
    // The partition's last replay ranks the candidates, a rejected one's too.
    const std::vector<InstrId> waiting =
        partition.GetWaitingInstructions().MostWaiting(partition.code(), everything, {});
    if (waiting.empty()) {
      moved_all = false;
      break;
    }
    // The moves below edit the solution in place, so the copy has to be taken first.
    Solution kept = partition.solution();
    // The list is not empty here, so the index is drawn from at least one candidate.
    const InstrId id = waiting[static_cast<size_t>(
        GeometricIndex(run_.random, static_cast<int32_t>(waiting.size())))];
    // Convolutions and activations move through their super convolution rather than singly.
    if (IsConvOrAct(partition, id)) {
      MoveSuperConvOfToRandUnit(partition, partition.solution(), id);
    } else {
      MoveInstrToRandUnit(partition, partition.solution(), id);
    }
    int64_t moved = std::numeric_limits<int64_t>::max();
    try {
      partition.Schedule(partition.solution(), true);
      moved = partition.Evaluate();
    } catch (const std::logic_error&) {
      // Not schedulable: counts as the worst cost and is undone.
    }
    // Equal cost is accepted, letting the search drift across solutions of the same cost: at cost
    // 900, a move to 900 stays and one to 901 is undone.
    if (moved > cost) {
      partition.solution() = std::move(kept);
    } else {
      cost = moved;
    }
    if (config_->progress_bars) ShowIteration(bars_, bar, cost, i + 1, pre);
  }
  // Undoing a move restores the solution but not the replay, so after a rejected last move the
  // partition would still show the rejected schedule. This brings the two back in line before the
  // dump.
  partition.Schedule(partition.solution(), true);
  DumpSchedule(partition, "schedule_pre" + ChunkName(i));
  return moved_all;
}

}  // namespace ruvo::compile::schedule

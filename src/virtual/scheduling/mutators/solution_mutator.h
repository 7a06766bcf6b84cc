#pragma once
// The base of the local search's moves. A mutator proposes candidate
// solutions for one partition; the try loop replays each and keeps the first
// that is cheaper, or as cheap where side-grades are allowed. Replays that
// fail count as invalid candidates and leave the search going.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

class Partition;

struct MutationResult {
  int64_t cost = 0;
  Solution solution;
  bool improved = false;  // cost is below the one handed in
};

// The windows [w*i, w*(i+1)], w = makespan / count, each shared boundary in
// both neighbours; the cycles past w*count belong to none. keep >= 0 keeps
// only that window. One window is the whole time axis.
std::vector<Span> CutWindows(int64_t makespan, int32_t count, int32_t keep);

// "<name> | Invalid: i Improved: n Side-grade: s Total-improvement: t
// Average-improvement: a", a = t / n in single precision, 0 for n = 0.
std::string StatisticsLine(const std::string& name, uint64_t invalid, uint64_t improved,
                           uint64_t side_grades, uint64_t total_improvement);

class SolutionMutator {
 public:
  explicit SolutionMutator(Partition& partition) : partition_(&partition) {}
  virtual ~SolutionMutator() = default;
  SolutionMutator(const SolutionMutator&) = delete;
  SolutionMutator& operator=(const SolutionMutator&) = delete;

  // Rebuilds the windows from the partition's last replay.
  virtual void Init(const Solution& solution);
  // Re-spreading rewrites the bank constraints of the partition's buffer
  // ledger, so a try saves and restores them whenever an interconnect mode
  // is on.
  virtual bool StateMustBeSaved();
  virtual std::optional<Solution> Next() { return std::nullopt; }
  virtual std::string Name() const { return {}; }

  // One try from the partition's current solution at the given cost.
  // Exceptions of the replay other than std::logic_error pass through.
  MutationResult operator()(const Partition& partition, int64_t cost, bool side_grades);
  // The same try, giving nothing when no candidate was accepted (the
  // partition's solution stands), so that no copy of it is made.
  std::optional<MutationResult> Try(const Partition& partition, int64_t cost, bool side_grades);

  std::string Statistics() const;

 protected:
  Partition* partition_;
  std::vector<Span> windows_;
  bool no_side_grades_ = false;
  int32_t num_windows_ = 1;
  int32_t window_ = -1;

 private:
  uint64_t num_invalid_ = 0;
  uint64_t num_improved_ = 0;
  uint64_t num_side_grades_ = 0;
  uint64_t total_improvement_ = 0;
};

// A mutator that proposes at most one candidate per try, an edited copy of
// the current solution. The copy is made only when a candidate is built:
// most tries find nothing to change.
class WorkingCopyMutator : public SolutionMutator {
 public:
  using SolutionMutator::SolutionMutator;

  // Rebuilds the windows, remembers the solution (which must stay in place
  // until the try ends) and arms one candidate.
  void Init(const Solution& solution) override;

 protected:
  // True for the first call after an armed Init only.
  bool TakePending();

  // The solution of the try.
  const Solution& current() const { return *current_; }
  // A copy of it, made on first use in the try, for editing in place.
  Solution& working();
  // The edited copy, taken out of the mutator.
  Solution TakeWorking();

  bool pending_ = false;

 private:
  const Solution* current_ = nullptr;
  std::optional<Solution> working_;
};

}  // namespace ruvo::compile::schedule

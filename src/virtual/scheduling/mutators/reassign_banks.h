#pragma once
// Re-colours into different banks the weight and data buffers read by the
// convolutions that waited in a random stretch of the schedule, so that they
// can be read in parallel. Each window keeps the length of its stretch:
// success and empty stretches lengthen it by 1 % up to the window's
// duration, failure shortens it by 1 % down to twice the shortest
// convolution examined. An equal-cost re-colouring is never kept.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

// The width updates, clamped to the 32-bit range before conversion.
int32_t GrownWidth(int32_t width, int64_t window_duration);
int32_t ShrunkWidth(int32_t width, int64_t smallest_conv);

class ReassignBanks : public WorkingCopyMutator {
 public:
  ReassignBanks(Partition& partition, int32_t num_windows, std::vector<int32_t> widths,
                bool no_side_grades);

  std::optional<Solution> Next() override;
  std::string Name() const override { return "ReassignBanks"; }

  const std::vector<int32_t>& widths() const { return widths_; }

 private:
  std::vector<int32_t> widths_;  // per window
};

}  // namespace ruvo::compile::schedule

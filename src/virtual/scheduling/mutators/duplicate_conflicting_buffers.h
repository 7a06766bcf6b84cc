#pragma once
// Adds one duplicate, in a random bank, of a buffer that held instructions
// up on bank ports in the current schedule, or of a data or weight buffer
// read with it by the convolutions of one interconnect group. A buffer has
// at most max_data_duplication and num_data_targets instances.

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

class DuplicateConflictingBuffers : public WorkingCopyMutator {
 public:
  explicit DuplicateConflictingBuffers(Partition& partition) : WorkingCopyMutator(partition) {}

  // Takes a new instance id from the partition's generator only for the
  // candidate it returns.
  std::optional<Solution> Next() override;
  std::string Name() const override { return "DuplicateConflictingBuffers"; }
};

}  // namespace ruvo::compile::schedule

#pragma once
// Moves one buffer instance to another bank of its memory: one of those
// that held instructions up longest on bank ports in the current schedule,
// or, in the allocation form, one that found no room in its bank in the
// last replay.

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

class MoveConflictingBuffers : public WorkingCopyMutator {
 public:
  MoveConflictingBuffers(Partition& partition, bool consider_allocation)
      : WorkingCopyMutator(partition), consider_allocation_(consider_allocation) {}

  std::optional<Solution> Next() override;
  // "MoveConflictingBuffers<0>", or "<1>" for the allocation form.
  std::string Name() const override;

 private:
  bool consider_allocation_;
};

}  // namespace ruvo::compile::schedule

#pragma once
// Moves an instruction that waited long in the current schedule to another
// unit: a convolution or act with its whole super convolution, any other
// instruction alone. Equal-cost moves are kept as side-grades.

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

class MoveInstructions : public WorkingCopyMutator {
 public:
  explicit MoveInstructions(Partition& partition) : WorkingCopyMutator(partition) {}

  std::optional<Solution> Next() override;
  std::string Name() const override { return "MoveInstructions"; }
};

}  // namespace ruvo::compile::schedule

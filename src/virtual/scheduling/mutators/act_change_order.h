#pragma once
// Moves an act-unit instruction other than ActRegular and ActResidual
// (upsampling, pooling) earlier in the compute order, to a place after the
// last entry it depends on and never inside a super convolution's run. The
// most waiting such instructions and places close after the dependency are
// favoured; nothing but the compute order changes.

#include <optional>
#include <string>
#include <vector>

#include "virtual/code/instr_id.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

class ActChangeOrder : public SolutionMutator {
 public:
  // The partition must have been scheduled: the act dependency graph comes
  // from its list scheduler.
  explicit ActChangeOrder(Partition& partition);

  void Init(const Solution& solution) override;
  std::optional<Solution> Next() override;
  std::string Name() const override { return "ActChangeOrder"; }

 private:
  // A copy of the solution given to Init, so that it cannot dangle; only
  // made when there is an act to move.
  std::optional<Solution> pending_solution_;
  std::vector<instructions::InstrId> acts_;  // code order
  InstructionGraph act_graph_;
};

}  // namespace ruvo::compile::schedule

#pragma once
// The fixed list of mutators that one round of the main optimisation phase
// applies in order. The bank reassignments never take a side-grade: with
// them the other moves would wander between equal bank layouts.

#include <memory>
#include <vector>

#include "virtual/code/code.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

class Partition;

// The mutators of a partition that has been replayed. The allocation-aware
// buffer move comes with consider_allocation; the act-order move only when
// the whole code (not just the partition) holds an act-unit instruction
// other than ActRegular and ActResidual.
std::vector<std::unique_ptr<SolutionMutator>> OptimizerMutators(
    Partition& partition, const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
    bool consider_allocation);

}  // namespace ruvo::compile::schedule

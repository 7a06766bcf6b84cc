/*
 * Builds the mutators as one list whose order is fixed, with two optional entries: the allocation
 * form of the buffer move depends on the flag, the act reordering on a scan of the code. Every
 * mutator is given the same partition and the ones that draw at random share its generator, so the
 * partition has to outlive the list.
 */
#include "virtual/scheduling/mutators/optimizer_mutators.h"

#include <algorithm>
#include <variant>

#include "virtual/scheduling/mutators/act_change_order.h"
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_instructions.h"
#include "virtual/scheduling/mutators/reassign_banks.h"
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"
#include "virtual/scheduling/mutators/rotate_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/shuffle_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/spread_super_conv.h"

namespace ruvo::compile::schedule {
namespace {

// Upsampling or pooling: something on an act unit that ActChangeOrder moves.
bool HoldsOtherActUnitWork(const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  // The scan stops at the first match, and code without instructions gives false.
  return std::any_of(code.begin(), code.end(), [&code](instructions::InstrId id) {
    const auto& instruction = code(id);
    return instructions::ModuleType(instruction) == Module::ACT &&
           !std::holds_alternative<instructions::ActRegular>(instruction) &&
           !std::holds_alternative<instructions::ActResidual>(instruction);
  });
}

}  // namespace

std::vector<std::unique_ptr<SolutionMutator>> OptimizerMutators(
    Partition& partition, const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
    bool consider_allocation) {
  // Starting length of every stretch; each ReassignBanks then adapts its own copy per window.
  constexpr int32_t kSampleCycles = 2000;
  std::vector<std::unique_ptr<SolutionMutator>> list;
  list.push_back(std::make_unique<MoveInstructions>(partition));
  list.push_back(std::make_unique<MoveConflictingBuffers>(partition, false));
  if (consider_allocation) list.push_back(std::make_unique<MoveConflictingBuffers>(partition, true));
  list.push_back(std::make_unique<ShuffleSuperConvInstructionOrder>(partition));
  list.push_back(std::make_unique<RotateSuperConvInstructionOrder>(partition));
  list.push_back(std::make_unique<SpreadSuperConv>(partition));
  list.push_back(std::make_unique<RemoveUnusedDuplicatedBuffers>(partition));
  list.push_back(std::make_unique<DuplicateConflictingBuffers>(partition));
  // Two independent instances, one over 8 windows and one over 4. The width vector needs exactly
  // one entry per window, or the constructor's size check fails. The final true is no_side_grades.
  for (const int32_t windows : {8, 4}) {
    list.push_back(std::make_unique<ReassignBanks>(
        partition, windows, std::vector<int32_t>(static_cast<size_t>(windows), kSampleCycles),
        true));
  }
  if (HoldsOtherActUnitWork(code)) list.push_back(std::make_unique<ActChangeOrder>(partition));
  return list;
}

}  // namespace ruvo::compile::schedule

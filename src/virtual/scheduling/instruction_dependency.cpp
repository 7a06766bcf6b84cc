/*
 * Turns def-use pairs into sets of direct predecessors, then inverts those sets into dependants.
 * The passes build on each other: entries are created first, merges hand on their sets during the
 * walk in code order, and their own entries are erased only after that walk and before the
 * inversion.
 */
#include "virtual/scheduling/instruction_dependency.h"

#include <stdexcept>
#include <variant>

#include "ir/internal_check.h"
#include "virtual/scheduling/instruction_kind.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
namespace ins = instructions;

}  // namespace

InstructionDependency::InstructionDependency(
    const ins::CodeEmitter<ins::VirtualInstruction>& code, const DefUseGraph& def_use,
    const SuperConvTable& super_conv, const CompTraitsTable& comp_traits)
    : code_(code), def_use_(def_use), super_conv_(super_conv), comp_traits_(comp_traits) {
  // dense_hash_map needs its empty key before the first insertion and its deleted key before an
  // erase; an instruction id can therefore be neither 0 nor the largest value.
  dependencies.set_empty_key(InstrId{0});
  dependencies.set_deleted_key(InstrId{~uint64_t{0}});
  dependants.set_empty_key(InstrId{0});
  dependants.set_deleted_key(InstrId{~uint64_t{0}});

  for (const InstrId id : code_) {
    // Creating all entries now also keeps waits_for valid below: an insertion during the walk
    // could rehash the table while that reference is held.
    dependencies[id];
    dependants[id];
  }

  // Producers come before their consumers, so a merge's set is complete by
  // the time it is passed on.
  for (const InstrId producer : code_) {
    const auto& made_by = code_(producer);
    const auto [first, last] = def_use_.uses.equal_range(producer);
    for (auto use = first; use != last; ++use) {
      const InstrId consumer = use->second;
      const auto& used_by = code_(consumer);
      auto& waits_for = dependencies[consumer];
      if (IsMerge(made_by)) {
        const auto& passed_on = dependencies[producer];
        // If merge M reads what L loads and convolution C reads M, M first holds {L} and C then
        // receives {L} rather than M.
        waits_for.insert(passed_on.begin(), passed_on.end());
      } else if (IsConv(made_by) && IsAct(used_by)) {
        const auto traits = comp_traits_.find(producer);
        if (traits == comp_traits_.end()) {
          throw std::out_of_range("no CompTraits for convolution " + ins::to_string(producer));
        }
        const SuperConvId super_id = traits->second.super_conv_id;
        RUVO_CHECK_GT(super_conv_.at(super_id).acts.size(), 0);
        const auto& convs = super_conv_.at(super_id).convs;
        waits_for.insert(convs.begin(), convs.end());
      } else if (IsConv(made_by) && IsConv(used_by)) {
        // The solution's super-convolution order sequences a chain.
      } else {
        waits_for.insert(producer);
      }
    }
  }

  for (const InstrId id : code_) {
    if (IsMerge(code_(id))) dependencies.erase(id);
  }

  for (const auto& [waiting, producers] : dependencies) {
    for (const InstrId producer : producers) dependants[producer].insert(waiting);
  }
}

}  // namespace ruvo::compile::schedule

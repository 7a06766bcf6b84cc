#pragma once
// The convolutions that could share the transfer of one input: sets of at
// least two that read the same data buffer (shared data) or the same weight
// buffer (shared weight) with exactly the same geometry. The ledger only
// groups; the shared-input helper decides.

#include <list>
#include <set>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile {

class ReductionLedger {
 public:
  using Group = std::set<instructions::InstrId>;

  // Replaces both lists. Groups come in ascending buffer order, and for one
  // buffer in ascending geometry order; depthwise convolutions never group.
  void Populate(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

  const std::list<Group>& shared_data_groups() const { return shared_data_groups_; }
  const std::list<Group>& shared_weight_groups() const { return shared_weight_groups_; }

 private:
  std::list<Group> shared_data_groups_;
  std::list<Group> shared_weight_groups_;
};

}  // namespace ruvo::compile

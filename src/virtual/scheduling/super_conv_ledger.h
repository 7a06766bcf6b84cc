#pragma once
// Finding the super convolutions of a piece of code and their groups, and a
// ledger that keeps them for a piece on its own (the cutting of a partition
// asks it so that no group is split across pieces). A super convolution is
// keyed by the storage of its accumulator, a group by the storage its acts
// write; the ledger's ids are its own, unrelated to the scheduler's.

#include <vector>

#include "virtual/code/code.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/id_gen.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule {

// Walks the code in program order and fills the three tables with fresh ids.
// An act without producer of its accumulator, or a buffer the ledger does
// not know, throws std::out_of_range.
void PopulateSuperConvs(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                        const BufferLedger& ledger, const DefUseGraph& def_use,
                        IdGen<SuperConv>& super_conv_ids, IdGen<SuperConvGroup>& group_ids,
                        SuperConvTable& super_convs, SuperConvGroupTable& groups,
                        CompTraitsTable& comp_traits);

class SuperConvLedger {
 public:
  // The code must outlive the ledger and not change while it is used.
  explicit SuperConvLedger(const instructions::CodeEmitter<instructions::VirtualInstruction>& code);

  // Both throw std::out_of_range for an instruction outside every super
  // convolution.
  const SuperConv& SuperConvOf(instructions::InstrId id) const;
  // The members of the group of the instruction's super convolution, in
  // joining order.
  std::vector<SuperConvId> SuperConvGroupOf(instructions::InstrId id) const;

 private:
  void PopulateSuperConvs();

  const instructions::CodeEmitter<instructions::VirtualInstruction>* code_;
  IdGen<SuperConv> super_conv_id_gen_;
  IdGen<SuperConvGroup> super_conv_group_id_gen_;
  DefUseGraph def_use_;
  SuperConvTable super_conv_;
  SuperConvGroupTable super_conv_groups_;
  CompTraitsTable comp_traits_;
};

}  // namespace ruvo::compile::schedule

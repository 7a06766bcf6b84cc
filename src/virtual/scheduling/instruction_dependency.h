#pragma once
// The ordering constraints the scheduler must respect in one piece of code:
// per instruction the instructions that must finish before it starts
// (dependencies) and those that wait for it (dependants), one step each.
// They follow the data flow, with three exceptions: a MergeSubTiles is
// transparent (its readers wait for what it waited for), the convolutions of
// one accumulation chain impose no order on each other (the solution orders
// them), and an act waits for every convolution of its super convolution.

#include <set>

#include <sparsehash/dense_hash_map>

#include "virtual/code/code.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule {

class InstructionDependency {
 public:
  using Sets = google::dense_hash_map<instructions::InstrId, std::set<instructions::InstrId>>;

  // All four must describe the same code and outlive this object. A
  // convolution that feeds an act without CompTraits throws std::out_of_range
  // naming it; its super convolution missing from the table throws
  // std::out_of_range; one without acts is an internal error.
  InstructionDependency(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                        const DefUseGraph& def_use, const SuperConvTable& super_conv,
                        const CompTraitsTable& comp_traits);

  // Every instruction but a MergeSubTiles has an entry.
  Sets dependencies;
  // Every instruction has an entry; a MergeSubTiles's stays empty.
  Sets dependants;

 private:
  const instructions::CodeEmitter<instructions::VirtualInstruction>& code_;
  const DefUseGraph& def_use_;
  const SuperConvTable& super_conv_;
  const CompTraitsTable& comp_traits_;
};

}  // namespace ruvo::compile::schedule

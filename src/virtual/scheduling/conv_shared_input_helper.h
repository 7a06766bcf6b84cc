#pragma once
// Couples convolutions that read one weight buffer, or one data buffer, with
// the same geometry, each its own buffer of the other input, into
// interconnect groups, so that neighbouring units of one reduction chain run
// them side by side from a single load. Each sharing set yields the groups
// its members' units allow; the schedule is replayed with them and they are
// kept only when the replay succeeds.

#include <functional>
#include <list>
#include <set>
#include <string>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/reduction_ledger.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile::schedule {

class ConvolutionSharedInputHelper {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  // Replays a candidate on the partition's list scheduler; any exception
  // means the candidate cannot be scheduled.
  using Replay = std::function<void(const Solution&)>;
  using Sets = std::list<std::set<instructions::InstrId>>;

  // Copies ledger and graph, then represents every super convolution of two
  // or more convolutions in the caller's graph by its last convolution.
  // Throws std::invalid_argument for a reduction_chain_length below 1,
  // before the graph changes; exactly one of super_conv and comp_traits
  // empty is an internal error. code, arch and the tables must outlive it.
  ConvolutionSharedInputHelper(const Code& code, const vyn::Arch& arch, const BufferLedger& ledger,
                               Replay replay, InstructionGraph& graph,
                               const SuperConvTable& super_conv, const CompTraitsTable& comp_traits);

  // A copy of solution with the groups of type SharedWeight, respectively
  // SharedData, that survived their replay; no replay when there is no set.
  Solution ParallelizeAllSharedWeights(const Solution& solution) const;
  Solution ParallelizeAllSharedDatas(const Solution& solution) const;

  // Group ids drawn for a rejected candidate stay used. A member without a
  // unit throws std::out_of_range naming it; members on units of different
  // kinds are an internal error; a group to be made on a solution without id
  // generator throws std::logic_error. name serves diagnostics only.
  Solution ParallelizeAllOf(const Solution& solution, const Sets& sets, const std::string& name,
                            instructions::InterconnectType type) const;

 private:
  const vyn::Arch& arch_;
  const Code& code_;
  const SuperConvTable& super_conv_;
  const CompTraitsTable& comp_traits_;
  BufferLedger buffer_ledger_;
  ReductionLedger reduction_ledger_;
  InstructionGraph& graph_;
  InstructionGraph own_graph_;
  Replay replay_;
};

}  // namespace ruvo::compile::schedule

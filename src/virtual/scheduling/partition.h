#pragma once
// One piece of code under scheduling: the whole subgraph at first, each
// piece when the optimiser cuts it for parallel work. It owns a copy of its
// instructions with everything derived from them once (ledgers, def-use
// graph, dependency and precedence sets), its own random source, its
// current solution and the list scheduler of its latest evaluation.
//
// Schedule replays a candidate solution on a fresh list scheduler; the
// accessors after it describe that replay. A solution that cannot be
// replayed throws std::logic_error, which the optimiser counts as an invalid
// candidate.
//
// Moved, never copied. Its state lives behind one pointer, so the list
// scheduler's references into it survive a move.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "virtual/code/code.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/id_gen.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/conflicting_bufs.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/super_conv.h"
#include "virtual/scheduling/waiting_instructions.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {
class SchedulerConfig;
}  // namespace ruvo::compile

namespace ruvo::compile::schedule {

class Partition {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  using InstrId = instructions::InstrId;
  using Precedence = InstructionDependency::Sets;

  // Copies the code (sharing its id generator) and the random source; the
  // arch, config, instance generator and tables are referenced and must
  // outlive the partition. A convolution without CompTraits throws
  // std::out_of_range; the latency ledger's refusals pass on.
  Partition(const Code& code, const std::string& name, const vyn::Arch& arch,
            const SchedulerConfig& config, IdGen<BufInstance>& instance_id_gen,
            const SuperConvTable& super_conv, const SuperConvGroupTable& super_conv_groups,
            const CompTraitsTable& comp_traits, const Random& random);
  Partition(Partition&&) noexcept;
  Partition& operator=(Partition&&) noexcept;
  Partition(const Partition&) = delete;
  Partition& operator=(const Partition&) = delete;
  ~Partition();

  // Replays the solution on a fresh list scheduler (DoIt) and writes the
  // replay's waiting times and conflicting buffers into it; nothing else of
  // the solution changes. A replay that throws leaves the solution as it
  // was and its scheduler installed.
  void Schedule(Solution& solution, bool ignore_port_conflicts);

  // Of the latest Schedule, failed or not; before any, std::logic_error.
  int64_t EstimatedTime() const;
  int64_t Evaluate() const { return EstimatedTime(); }
  const SpanTable& InstructionSpan() const;
  ConflictingBufs GetConflictingBuffers() const;
  WaitingInstructions GetWaitingInstructions() const;

  // The units a convolution of the kind may run on: the convolution units
  // for a depthwise one on an accelerator without depthwise units. Any
  // other kind is an internal error.
  std::vector<Unit> AssignableToUnits(Module type) const;

  // A list scheduler on this partition's data, not installed.
  std::unique_ptr<ListScheduler> NewListScheduler() const;
  // Replaces the installed list scheduler.
  void SetListScheduler(std::unique_ptr<ListScheduler> list_scheduler);
  // The installed one; std::logic_error before any.
  ListScheduler& list_scheduler() const;
  bool has_list_scheduler() const;

  const Code& code() const;
  const std::string& name() const;
  Random& random();
  const Random& random() const;
  const vyn::Arch& arch() const;
  const SchedulerConfig& config() const;
  BufferLedger& buffer_ledger();
  const BufferLedger& buffer_ledger() const;
  const LatencyLedger& latency_ledger() const;
  Solution& solution();
  const Solution& solution() const;
  const SuperConvTable& super_conv() const;
  const SuperConvGroupTable& super_conv_groups() const;
  const CompTraitsTable& comp_traits() const;
  const DefUseGraph& def_use() const;
  const InstructionDependency& dependency() const;
  IdGen<BufInstance>& instance_id_gen() const;
  // Pieces optimised in parallel draw from generators of their own; the
  // generator must outlive its use here.
  void set_instance_id_gen(IdGen<BufInstance>& instance_id_gen);
  // Per instruction what the act-order mutator must keep before it; no
  // entry for a MergeSubTiles.
  const Precedence& precedence() const;

  // The piece number that partitioning gives; 0 for a whole code.
  int32_t index() const;
  void set_index(int32_t index);

 private:
  struct State;

  void PopulatePrecedence();

  std::unique_ptr<State> state_;
};

}  // namespace ruvo::compile::schedule

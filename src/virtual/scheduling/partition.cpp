/*
 * Holds one partition's code and current solution with the tables derived from the code, and
 * replays solutions into timed schedules. The constructor copies the code, then builds the def-use
 * graph, the dependencies and the latencies from that copy. Schedule runs a list scheduler over
 * these tables and writes what the replay found into the solution it was given. The queries for
 * time, spans, conflicts and waiting instructions read the scheduler's last run, so they throw
 * until a scheduler is set.
 */
#include "virtual/scheduling/partition.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/span_table.h"

#include <stdexcept>
#include <utility>

#include "config/scheduler_config.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

using instructions::InstrId;

// Lives on the heap behind state_, so moving a Partition moves only the pointer and the addresses
// of the tables handed to the scheduler stay the same.
struct Partition::State {
  // this->code names the member copy; plain code would be the constructor's argument, which the
  // caller may destroy afterwards. The architecture, configuration, super convolution tables,
  // computation traits and id generator are not copied and must outlive the state.
  State(const Code& code, const std::string& name, const vyn::Arch& arch,
        const SchedulerConfig& config, IdGen<BufInstance>& instance_id_gen,
        const SuperConvTable& super_conv, const SuperConvGroupTable& super_conv_groups,
        const CompTraitsTable& comp_traits, const Random& random)
      : code(code),
        name(name),
        random(random),
        arch(&arch),
        config(&config),
        latency_ledger(arch),
        super_conv(super_conv),
        super_conv_groups(super_conv_groups),
        comp_traits(comp_traits),
        def_use(this->code),
        dependency(this->code, def_use, super_conv, comp_traits),
        instance_id_gen(&instance_id_gen) {}

  Code code;
  std::string name;
  Random random;
  const vyn::Arch* arch;
  const SchedulerConfig* config;
  BufferLedger buffer_ledger;
  std::unique_ptr<ListScheduler> list_scheduler;
  // list_scheduler was made by Schedule over this state's tables.
  bool own_list_scheduler = false;
  Solution solution;
  LatencyLedger latency_ledger;
  const SuperConvTable& super_conv;
  const SuperConvGroupTable& super_conv_groups;
  const CompTraitsTable& comp_traits;
  // Members are initialised in the order declared, so code must stay above def_use, and def_use
  // above dependency, which is built from both.
  DefUseGraph def_use;
  InstructionDependency dependency;
  // A pointer and not a reference, since set_instance_id_gen points it at another generator later.
  IdGen<BufInstance>* instance_id_gen;
  Precedence precedence;
  int32_t index = 0;
};

Partition::Partition(const Code& code, const std::string& name, const vyn::Arch& arch,
                     const SchedulerConfig& config, IdGen<BufInstance>& instance_id_gen,
                     const SuperConvTable& super_conv,
                     const SuperConvGroupTable& super_conv_groups,
                     const CompTraitsTable& comp_traits, const Random& random)
    : state_(std::make_unique<State>(code, name, arch, config, instance_id_gen, super_conv,
                                     super_conv_groups, comp_traits, random)) {
  state_->buffer_ledger.KeepForFixedCode(state_->code);
  state_->latency_ledger.Populate(state_->code);
  PopulatePrecedence();
}

// Defaulted here because State is complete only in this file, as the unique_ptr needs to delete
// it. A moved-from partition has no state, and its accessors must not be called.
Partition::Partition(Partition&&) noexcept = default;
Partition& Partition::operator=(Partition&&) noexcept = default;
Partition::~Partition() = default;

// The precedence the act-order mutator keeps is the dependency relation
// itself: merges looked through, a chain's convolutions unordered, an act
// behind every convolution of its super convolution.
void Partition::PopulatePrecedence() { state_->precedence = state_->dependency.dependencies; }

// Gives the caller a separate scheduler and leaves the partition's own in place; only
// SetListScheduler installs one.
std::unique_ptr<ListScheduler> Partition::NewListScheduler() const {
  const State& s = *state_;
  return std::make_unique<ListScheduler>(*s.arch, *s.config, s.code, s.name, s.super_conv,
                                         s.super_conv_groups, s.comp_traits,
                                         s.dependency.dependencies, s.dependency.dependants,
                                         s.buffer_ledger, s.latency_ledger);
}

// Clearing the mark makes the next Schedule replace a scheduler handed in from outside with one
// built over this state's tables.
void Partition::SetListScheduler(std::unique_ptr<ListScheduler> list_scheduler) {
  state_->list_scheduler = std::move(list_scheduler);
  state_->own_list_scheduler = false;
}

bool Partition::has_list_scheduler() const { return state_->list_scheduler != nullptr; }

ListScheduler& Partition::list_scheduler() const {
  // Guards the reads of the last replay: asking for spans or times before any scheduler is set
  // gives an error with the partition's name, not a null dereference.
  if (!state_->list_scheduler) {
    throw std::logic_error(state_->name + ": partition has not been scheduled yet");
  }
  return *state_->list_scheduler;
}

// The solution need not be the partition's own: the mutators pass candidates. Afterwards the
// queries describe the solution replayed last, while solution() is unchanged unless it was the one
// passed in.
void Partition::Schedule(Solution& solution, bool ignore_port_conflicts) {
  // A scheduler built here over the partition's own tables evaluates as a
  // fresh one would; keeping it saves its set-up and its tables' room.
  if (!state_->own_list_scheduler) {
    SetListScheduler(NewListScheduler());
    // Must follow SetListScheduler, which clears the mark; set before it, every call would build a
    // new scheduler.
    state_->own_list_scheduler = true;
  }
  ListScheduler& run = *state_->list_scheduler;
  // When this throws, the solution's waiting and conflict tables keep their old contents, but the
  // scheduler no longer describes the earlier run; SolutionMutator::Try therefore replays the
  // current solution.
  run.DoIt(solution, ignore_port_conflicts);
  // Assigned in place: a candidate copied from the current solution keeps
  // the room of its tables for the replay's.
  solution.waiting_instructions.released_at_ = run.released_at();
  solution.waiting_instructions.spans_ = run.spans();
  solution.conflicting_buffers.conflicts = run.bank_conflicts();
}

int64_t Partition::EstimatedTime() const { return list_scheduler().now(); }

// Refers to the scheduler's own table, so a caller that needs these spans past the next replay has
// to copy them.
const SpanTable& Partition::InstructionSpan() const {
  return list_scheduler().spans();
}

ConflictingBufs Partition::GetConflictingBuffers() const {
  ConflictingBufs result;
  result.conflicts = list_scheduler().bank_conflicts();
  return result;
}

// Builds a result of its own, which later replays do not change.
WaitingInstructions Partition::GetWaitingInstructions() const {
  const ListScheduler& run = list_scheduler();
  WaitingInstructions result;
  for (const auto& [id, at] : run.released_at()) result.released_at_[id] = at;
  result.spans_ = run.spans();
  return result;
}

std::vector<Unit> Partition::AssignableToUnits(Module type) const {
  // Other kinds of unit fail the check, so callers must pick units for those instructions another
  // way.
  RUVO_CHECK(type == Module::CONVOLUTION || type == Module::DW_CONVOLUTION);
  return AssignableConvUnits(*state_->arch, type);
}

const Partition::Code& Partition::code() const { return state_->code; }
const std::string& Partition::name() const { return state_->name; }
Random& Partition::random() { return state_->random; }
const Random& Partition::random() const { return state_->random; }
const vyn::Arch& Partition::arch() const { return *state_->arch; }
const SchedulerConfig& Partition::config() const { return *state_->config; }
BufferLedger& Partition::buffer_ledger() { return state_->buffer_ledger; }
const BufferLedger& Partition::buffer_ledger() const { return state_->buffer_ledger; }
const LatencyLedger& Partition::latency_ledger() const { return state_->latency_ledger; }
Solution& Partition::solution() { return state_->solution; }
const Solution& Partition::solution() const { return state_->solution; }
const SuperConvTable& Partition::super_conv() const { return state_->super_conv; }
const SuperConvGroupTable& Partition::super_conv_groups() const {
  return state_->super_conv_groups;
}
const CompTraitsTable& Partition::comp_traits() const { return state_->comp_traits; }
const DefUseGraph& Partition::def_use() const { return state_->def_use; }
const InstructionDependency& Partition::dependency() const { return state_->dependency; }
// Const covers the pointer and not the generator, so new ids can be drawn through a const
// partition.
IdGen<BufInstance>& Partition::instance_id_gen() const { return *state_->instance_id_gen; }
const Partition::Precedence& Partition::precedence() const { return state_->precedence; }
void Partition::set_instance_id_gen(IdGen<BufInstance>& instance_id_gen) {
  state_->instance_id_gen = &instance_id_gen;
}

int32_t Partition::index() const { return state_->index; }
void Partition::set_index(int32_t index) { state_->index = index; }

}  // namespace ruvo::compile::schedule

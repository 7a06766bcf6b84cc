#pragma once
// The event-driven list scheduler of one piece of virtual code. It builds a
// first solution from instruction priorities (InitialSchedule), and replays
// any solution cycle by cycle (Schedule, driven by DoIt) to cost it: the
// makespan of a replay is the cost the optimiser minimises, and the spans,
// release times and bank conflicts it records are what the mutators read.
//
// The inputs are held by reference and must outlive the scheduler; every run
// starts from ResetState, so a run depends only on the inputs, the solution
// and the flags. A run that cannot advance throws std::logic_error; a
// solution naming something the inputs do not hold throws std::out_of_range.

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sparsehash/dense_hash_map>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instance.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/code/memory.h"
#include "virtual/code/unit.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/comp_traits.h"
#include "virtual/scheduling/dense_accesses.h"
#include "virtual/scheduling/event_queue.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/instruction_graph.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {

class SchedulerConfig;

// The memory kind's name and the bank index, nothing between: DATA_M3.
std::ostream& operator<<(std::ostream& os, const std::tuple<Memory, int32_t>& bank);

}  // namespace ruvo::compile

namespace ruvo::compile::schedule {

class ListScheduler {
 public:
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;
  using InstrId = instructions::InstrId;
  using Sets = InstructionDependency::Sets;
  using Times = google::dense_hash_map<InstrId, int64_t>;
  using Counts = google::dense_hash_map<InstrId, uint64_t>;
  using Port = std::vector<Span>;  // bookings in time order
  using Ports = std::map<Bank, std::vector<Port>>;

  struct UnitState {
    // First cycle the unit is free again; 10 cycles later after an act when
    // act set-up overlap is preferred.
    int64_t busy_until = 0;
    // Instructions started on the unit: the queue index the replay starts
    // next.
    int64_t next = 0;
  };

  // Bytes held per data bank, kept by the replay with consider_allocation.
  struct BankAllocation {
    int64_t capacity = 0;
    int64_t used = 0;
  };

  using UnitEntry = std::pair<UnitState, std::vector<InstrId>>;  // state, queue

  // What the first schedule takes from the scheduler object that owns the
  // whole code: its random source, its buffer ledger (rebuilt when a
  // parallel bank assignment fails) and the batch relatives of a tile load
  // (asked only with batch_interleave 2 or more).
  struct SchedulerServices {
    Random& random;
    BufferLedger& buffer_ledger;
    std::function<std::vector<InstrId>(InstrId, bool)> batch_group_relatives;
  };

  // Registers the units of the architecture and counts the dependencies of
  // every instruction. An instruction the code's order names but its table
  // lacks throws std::out_of_range.
  ListScheduler(const vyn::Arch& arch, const SchedulerConfig& config, const Code& code,
                const std::string& name, const SuperConvTable& super_convs,
                const SuperConvGroupTable& super_conv_groups, const CompTraitsTable& comp_traits,
                const Sets& dependencies, const Sets& successors,
                const BufferLedger& buffer_ledger, const LatencyLedger& latency_ledger);
  ListScheduler(const ListScheduler&) = delete;
  ListScheduler& operator=(const ListScheduler&) = delete;
  ~ListScheduler();

  // The per-run state as before any run.
  void ResetState();

  // The dependencies among act-unit instructions: an edge a -> b when b
  // depends on a through any chain of other instructions.
  InstructionGraph ActDependencyGraph() const;

  // A first solution by list scheduling, serving every unit by the priority
  // order (every instruction, in serving order) and drawing store units in
  // the topological order. With preplace_loads the loads are spread over
  // the load units and count as done at cycle 0. A piece that cannot
  // advance throws std::logic_error "<name>: initial scheduling failed to
  // progress".
  Solution InitialSchedule(const std::vector<InstrId>& priority_order,
                           const std::vector<InstrId>& topological_order, bool preplace_loads,
                           bool ignore_ports, const SchedulerServices& scheduler);

  // Replays the solution; the results stay in the accessors below. With
  // loads_first every load counts as done at cycle 0 and the run measures
  // when each is first needed; without it loads are then placed as late as
  // their consumers allow. Throws std::logic_error "<name>: scheduling
  // failed to progress" when the replay cannot advance, and a
  // std::logic_error carrying the check's text when a start that its attempt
  // allowed finds no port or no room.
  void Schedule(const Solution& solution, bool loads_first, bool ignore_port_conflicts);

  // The evaluation of a solution: a loads-first replay, the load queues
  // sorted by when their loads are first needed (stores by when they are
  // ready), then the real replay. It depends on nothing a previous run
  // left, so one scheduler serves any number of evaluations.
  void DoIt(const Solution& solution, bool ignore_port_conflicts);

  // After a run: its makespan, the busy span of every started instruction,
  // and what it recorded on the way.
  // The tables keyed by id are made from the run's dense ones when first
  // asked for after a run.
  int64_t now() const { return tables_.now; }
  const SpanTable& spans() const;
  const Times& ready_time() const;
  const Times& need_time() const;
  const Times& released_at() const;
  const Ports& ports() const { return ports_; }
  const std::map<std::tuple<InstrId, BufInstance>, Span>& bank_conflicts() const {
    return tables_.bank_conflicts;
  }
  // Both made from the run's dense tables when first asked for.
  const std::unordered_map<BufInstance, int, InstanceHasher>& readers() const;
  const std::map<std::tuple<InstrId, buffer::XBuf>, BufInstance>& instance_of() const;
  const std::map<buffer::Buffer<buffer::ACC>, int>& acc_bank() const;
  const std::map<Bank, BankAllocation>& bank_allocation() const {
    return tables_.bank_allocation;
  }
  const std::set<BufInstance>& replay_instances() const { return tables_.replay_instances; }

  // Set up by the constructor from the inputs alone.
  const std::vector<std::pair<Unit, UnitEntry*>>& unit_order() const { return unit_order_; }
  const std::map<Unit, UnitEntry>& units() const { return units_; }
  const Counts& initial_pending() const { return initial_pending_; }
  uint64_t num_to_schedule() const { return num_to_schedule_; }
  const std::map<Module, std::vector<InstrId>>& module_queues() const { return module_queues_; }

 private:
  struct Candidate {
    InstrId id;
    Unit unit;
    UnitState* state;
    // The instruction's DenseAccesses number once CanStart has looked it up.
    int32_t index = -1;
  };
  // No time recorded; every recorded time is 0 or later.
  static constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();
  // What the run's inner loops need of the code, per instruction by its
  // DenseAccesses number: its successors and dependencies in the sets'
  // order (-1 for an id outside the code), dependency counts, whether the
  // replay queues it when it becomes ready, and the weight placeholder
  // stores in code order. Made with the accesses at the first run.
  struct Links {
    std::vector<uint32_t> succ_begin, dep_begin;
    std::vector<int32_t> succs, deps;
    std::vector<InstrId> succ_ids;
    std::vector<uint64_t> initial_pending;
    std::vector<uint8_t> queued_when_ready, has_deps, has_succs;
    std::vector<int32_t> weight_dummy_stores;
    // Per instruction that writes accumulators the acts of its super
    // convolution, -1 where the traits or the super convolution are missing.
    std::vector<int64_t> super_conv_acts;
  };
  // Not held: no bytes booked for a slot.
  static constexpr int64_t kNotHeld = -1;
  // What a run writes, by DenseAccesses number where per instruction: the
  // scheduler owns it, so the accessors read the latest run's, and hands it
  // to the run, which writes nothing else of the scheduler's.
  struct RunTables {
    int64_t now = 0;
    // The completions to come by number, -1 for a unit that becomes free.
    OrderedEvents<int32_t> events;
    // Dependencies still pending, the times (kNoTime when none) and the
    // spans with whether each is set.
    std::vector<uint64_t> pending;
    std::vector<int64_t> ready_at;
    std::vector<int64_t> needed_at;
    std::vector<int64_t> released;
    std::vector<Span> span;
    std::vector<uint8_t> has_span;
    std::map<std::tuple<InstrId, BufInstance>, Span> bank_conflicts;
    std::map<Bank, BankAllocation> bank_allocation;
    // bank_allocation by data bank number, and per slot of the accesses the
    // bytes its instance holds there (kNotHeld when none): the replay's
    // allocation checks index instead of searching.
    std::vector<BankAllocation*> data_bank_allocation;
    std::vector<int64_t> slot_held;
    std::set<BufInstance> replay_instances;
    // Per read of the accesses the slot the run read it from, -1 before;
    // per instruction whether it started.
    std::vector<int32_t> read_choice;
    std::vector<uint8_t> started;
    // While a replay tracks them (no instruction queued twice): per
    // instruction the unit place it is queued on (-1 for none), and per
    // unit place whether its queue has a head whose dependencies are done.
    // A scan passes over the others, as it would find nothing to start or
    // record there: a group whose head waits starts nothing either.
    bool track_heads = false;
    std::vector<int32_t> queued_at;
    std::vector<uint8_t> head_ready;
    // Per unit place the numbers of its queue's instructions beside their
    // ids (-1 for one outside the code): the scans read numbers, not ids.
    std::vector<std::vector<int32_t>> queue_index;
    // head_ready of the first 64 places as bits.
    uint64_t ready_mask = 0;

    void SetSpan(int32_t index, const Span& at) {
      span[static_cast<size_t>(index)] = at;
      has_span[static_cast<size_t>(index)] = 1;
    }
  };
  // The operations of one run on single instructions, over the tables it
  // is handed, shared by the first schedule and the replay.
  struct Run;
  struct RunScratch;
  // The first schedule's steps over one run.
  class FirstSchedule;

  // The act unit that serves a convolution unit; std::invalid_argument on
  // an accelerator with fewer convolution units of the kind than act units.
  Unit ActUnitOf(const Unit& conv_unit, Module kind) const;
  void ScanUnits(Run& run, const Solution& solution, bool& progress);
  // The unit at that place of unit_order_: its head (or group) starts when
  // CanStart allows.
  void ScanUnit(Run& run, const Solution& solution, size_t position, bool& progress);
  // A loads-first run's loads, done at cycle 0 in queue order.
  void CompleteLoads(Run& run);
  void PlaceLoadsLate(const Solution& solution, bool ignore_port_conflicts);
  // The ports of instance 0 of a root the solution banks.
  std::vector<Port>& FirstWritePorts(const Solution& solution, int32_t root);
  // DoIt's sort keys beside the queue's ids.
  std::vector<std::pair<int64_t, InstrId>> keyed_;

  std::vector<Candidate> candidates_;
  const vyn::Arch& arch_;
  const SchedulerConfig& config_;
  std::vector<std::pair<Unit, UnitEntry*>> unit_order_;
  std::map<Unit, UnitEntry> units_;
  const Code& code_;
  const std::string& name_;
  const SuperConvTable& super_convs_;
  const SuperConvGroupTable& super_conv_groups_;
  const CompTraitsTable& comp_traits_;
  const Sets& dependencies_;
  const Sets& successors_;
  const BufferLedger& buffer_ledger_;
  const LatencyLedger& latency_ledger_;
  Counts initial_pending_;
  uint64_t num_to_schedule_ = 0;
  std::map<Module, std::vector<InstrId>> module_queues_;
  // The queues in program order, where every evaluation starts from.
  std::map<Module, std::vector<InstrId>> program_module_queues_;
  // The place in unit_order_ of each unit by kind and index, -1 for none.
  std::vector<std::vector<int32_t>> unit_table_;
  // A lookup that throws as map::at does.
  int32_t PositionOf(const Unit& unit) const {
    const int32_t position = FindPosition(unit);
    if (position < 0) throw std::out_of_range("map::at");
    return position;
  }
  // The same, -1 for a unit the arch lacks.
  int32_t FindPosition(const Unit& unit) const {
    const auto type = static_cast<size_t>(unit.type);
    if (type >= unit_table_.size() || unit.id < 0 ||
        static_cast<size_t>(unit.id) >= unit_table_[type].size()) {
      return -1;
    }
    return unit_table_[type][static_cast<size_t>(unit.id)];
  }
  // Appends the instruction to the queue of the unit at that place.
  void Enqueue(int32_t position, InstrId id) {
    unit_order_[static_cast<size_t>(position)].second->second.push_back(id);
    tables_.queue_index[static_cast<size_t>(position)].push_back(accesses_.Find(id));
  }
  // The interconnect groups of the replayed solution, looked up once per
  // run: per instruction number the group it belongs to (kNoGroup for none,
  // kMissingGroup for an id the group table lacks), and per group its
  // members in coupling order with their numbers (-1 outside the code) and
  // unit places (-1 where the solution gives no unit the scan can find).
  struct GroupMember {
    InstrId id;
    int32_t index;
    int32_t position;
  };
  static constexpr int32_t kNoGroup = -1;
  static constexpr int32_t kMissingGroup = -2;
  std::vector<int32_t> group_of_;
  std::vector<uint32_t> group_begin_;
  std::vector<GroupMember> group_members_;
  // Per instruction number whether it is an interconnect follower.
  std::vector<uint8_t> follower_;
  // The group tables and follower_ of the solution.
  void IndexGroups(const Solution& solution);
  Ports ports_;
  Links links_;
  RunTables tables_;
  // spans(), ready_time(), need_time() and released_at() of the latest run.
  mutable bool id_tables_made_ = false;
  mutable bool time_tables_made_ = false;
  mutable SpanTable spans_;
  mutable Times ready_time_;
  mutable Times need_time_;
  mutable Times released_at_;
  // acc_bank() of the latest run, made on demand from the run's table.
  mutable bool acc_bank_made_ = false;
  mutable std::map<buffer::Buffer<buffer::ACC>, int> acc_bank_;
  // The code's accesses, numbered at the first run, and the instances of
  // the run's solution with their counters.
  DenseAccesses accesses_;
  // readers() and instance_of() of the latest run, made on demand.
  mutable bool tables_made_ = false;
  mutable std::unordered_map<BufInstance, int, InstanceHasher> readers_;
  mutable std::map<std::tuple<InstrId, buffer::XBuf>, BufInstance> instance_of_;

  std::unique_ptr<RunScratch> scratch_;

  // Schedule; resolved when the last run replayed this same solution, so
  // that its instances only need fresh counters.
  void Replay(const Solution& solution, bool loads_first, bool ignore_port_conflicts,
              bool resolved);
  // Numbers the accesses at the first run and resolves the solution's
  // instances for this one.
  void PrepareRun(const Solution& solution, bool resolved = false);
  void MakeTables() const;
  void MakeIdTables() const;
  void MakeTimeTables() const;
  void BuildLinks();
  // The run's dense tables as before any run; nothing before the links.
  void ResetDense();
  // The dependencies pending for an instruction; std::out_of_range for one
  // outside the code.
  uint64_t PendingOf(InstrId id) const;
  // The release time, 0 for none.
  int64_t ReleasedAt(InstrId id) const;
};

}  // namespace ruvo::compile::schedule

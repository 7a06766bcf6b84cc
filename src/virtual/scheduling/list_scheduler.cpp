/*
 * Plays a solution through time on the accelerator's units and records when instructions run.
 * Replay fills one queue per unit, then jumps from event to event, completing what ends and
 * starting the queue heads that CanStart accepts. DoIt does this twice: first with the loads done
 * at cycle 0, to learn when loads are needed and stores become ready, then with the queues sorted
 * by those times and the loads moved late. The work uses tables indexed by dense instruction
 * numbers, which ResetState and PrepareRun must renew before a run; copies keyed by id are made
 * when an accessor asks for them.
 */
#include "virtual/scheduling/list_scheduler.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/list_scheduler_run.h"
#include "virtual/scheduling/load_order.h"
#include "virtual/scheduling/port_bookings.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

std::ostream& operator<<(std::ostream& os, const std::tuple<Memory, int32_t>& bank) {
  return os << MemoryName(std::get<0>(bank)) << std::get<1>(bank);
}

}  // namespace ruvo::compile

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using ListPort = std::vector<Span>;

// The table needs both keys set before its first insert, and neither may be the id of a real
// instruction: 0 marks a free place and the all-ones id an erased one.
template <class Table>
void EmptyKeyed(Table& table) {
  table.set_empty_key(InstrId{0});
  table.set_deleted_key(InstrId{~uint64_t{0}});
}

}  // namespace

ListScheduler::ListScheduler(const vyn::Arch& arch, const SchedulerConfig& config,
                             const Code& code, const std::string& name,
                             const SuperConvTable& super_convs,
                             const SuperConvGroupTable& super_conv_groups,
                             const CompTraitsTable& comp_traits, const Sets& dependencies,
                             const Sets& successors, const BufferLedger& buffer_ledger,
                             const LatencyLedger& latency_ledger)
    : arch_(arch),
      config_(config),
      code_(code),
      name_(name),
      super_convs_(super_convs),
      super_conv_groups_(super_conv_groups),
      comp_traits_(comp_traits),
      dependencies_(dependencies),
      successors_(successors),
      buffer_ledger_(buffer_ledger),
      latency_ledger_(latency_ledger),
      scratch_(std::make_unique<RunScratch>()) {
  EmptyKeyed(initial_pending_);
  EmptyKeyed(ready_time_);
  EmptyKeyed(need_time_);
  EmptyKeyed(released_at_);

  // unit_order_ keeps the addresses of entries in units_, so those entries must stay where they
  // are afterwards. The position in unit_order_ is the dense number by which a run names a unit.
  for (const Unit& unit : GetUnits(arch)) unit_order_.emplace_back(unit, &units_[unit]);
  for (size_t position = 0; position < unit_order_.size(); ++position) {
    const Unit& unit = unit_order_[position].first;
    const auto type = static_cast<size_t>(unit.type);
    if (unit_table_.size() <= type) unit_table_.resize(type + 1);
    auto& row = unit_table_[type];
    // Cells without a unit hold -1. A unit of type 2 with id 1 at position 5 is found as
    // unit_table_[2][1] == 5.
    if (row.size() <= static_cast<size_t>(unit.id)) row.resize(static_cast<size_t>(unit.id) + 1, -1);
    row[static_cast<size_t>(unit.id)] = static_cast<int32_t>(position);
  }
  tables_.head_ready.assign(unit_order_.size(), 0);
  tables_.queue_index.resize(unit_order_.size());

  // Every id gets 0 first, then the dependency counts overwrite it; in the other order the counts
  // would be lost.
  for (const InstrId id : code_) initial_pending_[id] = 0;
  for (const auto& [id, waits_for] : dependencies_) initial_pending_[id] = waits_for.size();

  uint64_t merges = 0;
  for (const InstrId id : code_) {
    const Module module = instructions::ModuleType(code_(id));
    if (module == Module::MERGE_SUB_TILES) ++merges;
    if (module == Module::LOAD_WEIGHT || module == Module::LOAD_TILE ||
        module == Module::STORE_TILE) {
      module_queues_[module].push_back(id);
    }
  }
  // Replay ends only when at least this many instructions have started; merges are left out of the
  // count. The second copy of the queues keeps program order, which DoIt restores before it sorts.
  num_to_schedule_ = code_.size() - merges;
  program_module_queues_ = module_queues_;
}

// Defined here, where RunScratch is a complete type, as the unique_ptr needs to destroy it.
ListScheduler::~ListScheduler() = default;

// Empties what the last run left: clock, events, queues, port bookings and dense tables. Clearing
// the flags makes the next accessor call rebuild its copy; a flag left set would go on showing the
// results of the previous run.
void ListScheduler::ResetState() {
  tables_.now = 0;
  tables_.events.clear();
  tables_.track_heads = false;
  // The banks never change: a later run only empties their bookings.
  if (ports_.empty()) {
    const size_t port_count = arch_.memory_porting == vyn::Arch::OnePort ? 1 : 2;
    for (int32_t i = 0; i < arch_.data_mem_banks; ++i) {
      ports_[Bank{Memory::DATA_M, i}].resize(port_count);
    }
    for (int32_t i = 0; i < arch_.weight_mem_banks; ++i) {
      ports_[Bank{Memory::WEIGHT_M, i}].resize(port_count);
    }
  } else {
    for (auto& [bank, ports] : ports_) {
      for (auto& port : ports) port.clear();
    }
  }
  ResetDense();
  for (auto& [unit, entry] : unit_order_) {
    entry->first = UnitState{};
    entry->second.clear();
  }
  for (auto& numbers : tables_.queue_index) numbers.clear();
  tables_.bank_conflicts.clear();
  tables_made_ = false;
  id_tables_made_ = false;
  time_tables_made_ = false;
  acc_bank_made_ = false;
  scratch_->acc_bank.clear_no_resize();
  tables_.bank_allocation.clear();
  tables_.replay_instances.clear();
}

void ListScheduler::ResetDense() {
  // Before the first run's links every table stays empty.
  const size_t n = links_.initial_pending.size();
  tables_.pending.assign(links_.initial_pending.begin(), links_.initial_pending.end());
  tables_.ready_at.assign(n, kNoTime);
  tables_.needed_at.assign(n, kNoTime);
  tables_.released.assign(n, kNoTime);
  // Old spans may survive the resize, so an entry of span counts only where has_span is not 0.
  tables_.span.resize(n);
  tables_.has_span.assign(n, 0);
}

uint64_t ListScheduler::PendingOf(InstrId id) const {
  return tables_.pending[static_cast<size_t>(accesses_.IndexOf(id))];
}

// An id without a dense number and an instruction not yet released both give 0, so the caller
// cannot tell them from a release at cycle 0.
int64_t ListScheduler::ReleasedAt(InstrId id) const {
  const int32_t index = accesses_.Find(id);
  if (index < 0 || static_cast<size_t>(index) >= tables_.released.size()) return 0;
  const int64_t at = tables_.released[static_cast<size_t>(index)];
  return at == kNoTime ? 0 : at;
}

// Copies the dense results into tables keyed by id on the first request after a reset.
// Instructions without a span or a release time get no entry. Ask for them after the run, since a
// copy does not follow later changes to the dense tables.
void ListScheduler::MakeIdTables() const {
  if (id_tables_made_) return;
  // Every run fills these about as full: keeping their room saves a regrowth.
  spans_.clear();
  spans_.reserve(tables_.has_span.size());
  released_at_.clear_no_resize();
  for (size_t index = 0; index < tables_.has_span.size(); ++index) {
    const InstrId id = accesses_.instruction(static_cast<int32_t>(index)).id;
    if (tables_.has_span[index] != 0) spans_.emplace(id, tables_.span[index]);
    if (tables_.released[index] != kNoTime) released_at_[id] = tables_.released[index];
  }
  id_tables_made_ = true;
}

void ListScheduler::MakeTimeTables() const {
  if (time_tables_made_) return;
  ready_time_.clear_no_resize();
  need_time_.clear_no_resize();
  for (size_t index = 0; index < tables_.ready_at.size(); ++index) {
    const InstrId id = accesses_.instruction(static_cast<int32_t>(index)).id;
    if (tables_.ready_at[index] != kNoTime) ready_time_[id] = tables_.ready_at[index];
    if (tables_.needed_at[index] != kNoTime) need_time_[id] = tables_.needed_at[index];
  }
  time_tables_made_ = true;
}

const std::map<buffer::Buffer<buffer::ACC>, int>& ListScheduler::acc_bank() const {
  // The run notes its accumulator banks in the scratch table; the ordered map is filled from it
  // once. ResetState clears the scratch table and this flag together, so the two cannot drift
  // apart between runs.
  if (!acc_bank_made_) {
    acc_bank_.clear();
    for (const auto& [acc, bank] : scratch_->acc_bank) acc_bank_.emplace(acc, bank);
    acc_bank_made_ = true;
  }
  return acc_bank_;
}

const SpanTable& ListScheduler::spans() const {
  MakeIdTables();
  return spans_;
}

const ListScheduler::Times& ListScheduler::ready_time() const {
  MakeTimeTables();
  return ready_time_;
}

const ListScheduler::Times& ListScheduler::need_time() const {
  MakeTimeTables();
  return need_time_;
}

const ListScheduler::Times& ListScheduler::released_at() const {
  MakeIdTables();
  return released_at_;
}

// Must follow ResetState. The accesses and links are built by the first run and kept; ResetState
// had no links to size the dense tables by at that point, hence the second ResetDense.
void ListScheduler::PrepareRun(const Solution& solution, bool resolved) {
  if (!accesses_.built()) {
    accesses_.Build(code_, buffer_ledger_, latency_ledger_);
    BuildLinks();
    ResetDense();
  }
  // Reset before the solution can fail to resolve: the tables made on
  // demand then show no reads.
  tables_.read_choice.assign(accesses_.read_count(), -1);
  tables_.started.assign(code_.size(), 0);
  // Pass resolved as true only when the previous run resolved this same solution: the slots then
  // keep their banks and instances, and only their counters start over.
  if (resolved) {
    accesses_.ResetCounters();
  } else {
    accesses_.Resolve(solution, ports_);
  }
}

void ListScheduler::MakeTables() const {
  if (tables_made_) return;
  readers_.clear();
  instance_of_.clear();
  for (const DenseAccesses::Slot& slot : accesses_.slots()) {
    if (slot.readers > 0) readers_.emplace(slot.instance, slot.readers);
  }
  for (size_t index = 0; index < tables_.started.size(); ++index) {
    const DenseAccesses::Instruction& i = accesses_.instruction(static_cast<int32_t>(index));
    const auto reads = accesses_.reads(i);
    for (size_t k = 0; k < reads.size(); ++k) {
      // Holds the number of the slot chosen for this read, or -1 where no choice was made, in
      // which case the read gets no entry.
      const int32_t chosen = tables_.read_choice[accesses_.ReadPosition(i, k)];
      if (chosen < 0) continue;
      instance_of_[std::make_tuple(i.id, accesses_.root(reads[k]).buf)] =
          accesses_.slot(chosen).instance;
    }
    // Accumulator reads have no slot to choose, so it is the started flag that decides whether
    // they are listed, with 0 as their instance number.
    if (tables_.started[index] == 0) continue;
    for (const auto& acc : accesses_.acc_reads(i)) {
      instance_of_[std::make_tuple(i.id, XBuf(acc))] = BufInstance{acc, 0};
    }
  }
  tables_made_ = true;
}

const std::unordered_map<BufInstance, int, InstanceHasher>& ListScheduler::readers() const {
  MakeTables();
  return readers_;
}

const std::map<std::tuple<InstrId, XBuf>, BufInstance>& ListScheduler::instance_of() const {
  MakeTables();
  return instance_of_;
}

InstructionGraph ListScheduler::ActDependencyGraph() const {
  // The namespace must be spelled out: the bare name would find this member function, which takes
  // no arguments.
  return schedule::ActDependencyGraph(code_, dependencies_);
}

void ListScheduler::Schedule(const Solution& solution, bool loads_first,
                             bool ignore_port_conflicts) {
  Replay(solution, loads_first, ignore_port_conflicts, false);
}

// Runs the solution once. With loads_first the loads count as done at cycle 0; without it they run
// on their units and PlaceLoadsLate then moves them. With resolved, the slots and group tables of
// the previous run are used again.
void ListScheduler::Replay(const Solution& solution, bool loads_first, bool ignore_port_conflicts,
                           bool resolved) {
  ResetState();
  Run run(*this, solution, Run::Kind::kReplay, loads_first, ignore_port_conflicts);
  PrepareRun(solution, resolved);

  // The order here becomes the order within each unit's queue, and only the head of a queue can
  // start. If a precedes b on one unit but depends on b, neither starts and the run ends in the
  // error about progress.
  for (const AnyId& element : solution.compute_order) {
    if (const auto* id = std::get_if<InstrId>(&element)) {
      const Unit unit = Checked(solution.non_conv_unit_of, *id, "non_conv_unit_of");
      // Stores join their queue when they become ready.
      if (unit.type != Module::STORE_TILE) Enqueue(PositionOf(unit), *id);
      continue;
    }
    const SuperConvGroup& group = super_conv_groups_.at(std::get<SuperGroupId>(element));
    for (const SuperConvId member : group.members) {
      const Unit conv_unit = solution.super_conv_unit_of.at(member);
      const int32_t conv_position = PositionOf(conv_unit);
      for (const InstrId conv : solution.super_conv_order.at(member)) Enqueue(conv_position, conv);
      const SuperConv& super_conv = super_convs_.at(member);
      const int32_t act_position = PositionOf(ActUnitOf(conv_unit, super_conv.kind));
      for (const InstrId act : super_conv.acts) Enqueue(act_position, act);
    }
  }
  // Loads take their order from module_queues_: program order in the first pass of DoIt, the order
  // of need in the second.
  for (const Module module : {Module::LOAD_WEIGHT, Module::LOAD_TILE}) {
    const auto queue = module_queues_.find(module);
    if (queue == module_queues_.end()) continue;
    for (const InstrId id : queue->second) {
      Enqueue(PositionOf(Checked(solution.non_conv_unit_of, id, "non_conv_unit_of")), id);
    }
  }

  // The vector points at the entries of bank_allocation by bank number, which spares a lookup.
  // ResetState clears those entries, so the pointers have to be collected anew in each run.
  tables_.data_bank_allocation.clear();
  for (int32_t i = 0; i < arch_.data_mem_banks; ++i) {
    BankAllocation& bank = tables_.bank_allocation[Bank{Memory::DATA_M, i}];
    bank = BankAllocation{arch_.data_mem_bank_size, 0};
    tables_.data_bank_allocation.push_back(&bank);
  }
  tables_.slot_held.assign(accesses_.slots().size(), kNotHeld);
  run.SetUpAccumulatorBanks();
  if (loads_first) CompleteLoads(run);
  // The group tables depend on the solution alone.
  if (!resolved) IndexGroups(solution);
  run.TrackHeads();

  // Each turn moves the clock to the earliest event, completes everything due then, and only
  // afterwards scans the units. With events at 12, 12 and 20, an instruction waiting for both that
  // end at 12 can start at 12. The run ends when no event is left and enough instructions have
  // started.
  while (true) {
    bool progress = false;
    if (tables_.events.empty()) {
      // More starts than instructions only when a solution queues one twice.
      if (run.scheduled >= num_to_schedule_) break;
    } else {
      tables_.now = tables_.events.earliest();
      for (const int32_t index : tables_.events.PopEarliest()) {
        // A negative number completes nothing; such an event only moves the clock so that the
        // units are scanned again.
        if (index >= 0) run.CompleteAt(index);
      }
      progress = true;
    }
    ScanUnits(run, solution, progress);
    if (progress) {
      // Without progress there is no event left to wait for either, so only the relaxed scan can
      // help. Any progress takes the relaxation back, and a second fruitless turn in a row throws.
      run.stalled = false;
    } else if (run.stalled) {
      throw std::logic_error(name_ + ": scheduling failed to progress");
    } else {
      // One more scan at this cycle, in which allocations may overfill.
      run.stalled = true;
    }
  }

  // These get the single cycle at which the clock stopped. It has to happen before PlaceLoadsLate,
  // which passes over successors that have no span.
  for (const int32_t index : links_.weight_dummy_stores) {
    tables_.ready_at[static_cast<size_t>(index)] = tables_.now;
    tables_.SetSpan(index, Span(tables_.now, tables_.now));
  }
  if (!loads_first) PlaceLoadsLate(solution, ignore_port_conflicts);
}

// Completes the loads at cycle 0, before the event loop begins. They count as scheduled, because
// Replay would otherwise wait for starts that never come.
void ListScheduler::CompleteLoads(Run& run) {
  for (size_t position = 0; position < unit_order_.size(); ++position) {
    auto& [unit, entry] = unit_order_[position];
    if (unit.type != Module::LOAD_WEIGHT && unit.type != Module::LOAD_TILE) continue;
    const auto& numbers = tables_.queue_index[position];
    for (size_t q = 0; q < entry->second.size(); ++q) {
      const int32_t number = numbers[q] >= 0 ? numbers[q] : accesses_.IndexOf(entry->second[q]);
      const auto index = static_cast<size_t>(number);
      // The successors of instruction i lie in succs from succ_begin[i] up to, but not including,
      // succ_begin[i + 1]. A negative entry is passed over, and a ready time already set is kept.
      for (uint32_t k = links_.succ_begin[index]; k < links_.succ_begin[index + 1]; ++k) {
        const int32_t succ = links_.succs[k];
        if (succ >= 0 && tables_.ready_at[static_cast<size_t>(succ)] == kNoTime) {
          tables_.ready_at[static_cast<size_t>(succ)] = 0;
        }
      }
      run.CompleteAt(number);
      ++run.scheduled;
    }
    // Puts the next position behind the last load, so that ScanUnit finds the queue used up and
    // leaves the unit alone.
    entry->first = UnitState{0, static_cast<int64_t>(entry->second.size())};
  }
}

// Neighbouring convolution units share an act unit: with 4 per act, units 4 to 7 all give act unit
// 1. A count below 1 is refused first, as it could not serve as a divisor.
Unit ListScheduler::ActUnitOf(const Unit& conv_unit, Module kind) const {
  const int32_t per_act = CountPerAct(arch_, kind);
  if (per_act < 1) {
    throw std::invalid_argument("Fewer convolution units than act units: no act unit serves " +
                                std::to_string(conv_unit.id));
  }
  return Unit{Module::ACT, conv_unit.id / per_act};
}

// Turns the solution's interconnect groups into flat arrays, so that ScanUnit needs no lookup by
// id. Groups of 2 and 3 convolutions give group_begin_ the values 0, 2, 5, and group g owns the
// members from group_begin_[g] up to group_begin_[g + 1].
void ListScheduler::IndexGroups(const Solution& solution) {
  follower_.assign(accesses_.instruction_count(), 0);
  for (const InstrId id : solution.interconnect_followers) {
    const int32_t index = accesses_.Find(id);
    if (index >= 0) follower_[static_cast<size_t>(index)] = 1;
  }
  group_of_.clear();
  group_begin_.clear();
  group_members_.clear();
  // An empty group_of_ tells ScanUnit that no instruction belongs to a group.
  if (solution.interconnect_group_of.empty()) return;
  group_of_.assign(accesses_.instruction_count(), kNoGroup);
  // Group ids in table order with their dense numbers.
  std::vector<InterconnectGroupId> ids;
  for (const auto& [id, group] : solution.interconnect_groups) {
    ids.push_back(id);
    group_begin_.push_back(static_cast<uint32_t>(group_members_.size()));
    for (const InstrId member : group.convs) {
      const auto unit = solution.non_conv_unit_of.find(member);
      // A member without a known unit is stored with -1 and raises no error here; the lookup is
      // repeated, and may throw, only when ScanUnit reaches its group.
      const int32_t position =
          unit == solution.non_conv_unit_of.end() ? -1 : FindPosition(unit->second);
      group_members_.push_back(GroupMember{member, accesses_.Find(member), position});
    }
  }
  group_begin_.push_back(static_cast<uint32_t>(group_members_.size()));
  for (const auto& [member, id] : solution.interconnect_group_of) {
    const int32_t index = accesses_.Find(member);
    if (index < 0) continue;
    // The binary search relies on the group table being walked in ascending id order. An id it
    // does not hold becomes kMissingGroup, which throws only once the instruction is ready at the
    // head of its queue.
    const auto found = std::lower_bound(ids.begin(), ids.end(), id);
    group_of_[static_cast<size_t>(index)] = found != ids.end() && *found == id
                                                ? static_cast<int32_t>(found - ids.begin())
                                                : kMissingGroup;
  }
}

void ListScheduler::ScanUnits(Run& run, const Solution& solution, bool& progress) {
  // The mask has one bit per unit, so more than 64 units take the plain loop below.
  if (tables_.track_heads && unit_order_.size() <= 64) {
    // The ready heads by their bits, in unit order. During a scan only the
    // unit that starts changes its bit, and the scan has passed it then.
    for (uint64_t rest = tables_.ready_mask; rest != 0;) {
      const auto position = static_cast<size_t>(std::countr_zero(rest));
      ScanUnit(run, solution, position, progress);
      // Reads the mask afresh and keeps the bits above the current one: after position 1, a mask
      // of 1010 leaves 1000. Position 63 is handled apart because a shift by 64 is undefined.
      rest = position == 63 ? 0 : tables_.ready_mask & (~uint64_t{0} << (position + 1));
    }
    return;
  }
  for (size_t position = 0; position < unit_order_.size(); ++position) {
    if (tables_.track_heads && tables_.head_ready[position] == 0) continue;
    ScanUnit(run, solution, position, progress);
  }
}

// Tries to start the head of one unit's queue, together with the rest of its interconnect group if
// it has one. A group starts as a whole or not at all, and progress is set only after a start.
void ListScheduler::ScanUnit(Run& run, const Solution& solution, size_t position,
                             bool& progress) {
  const Unit& unit = unit_order_[position].first;
  UnitState& state = unit_order_[position].second->first;
  const auto& queue = unit_order_[position].second->second;
  if (state.next == static_cast<int64_t>(queue.size())) return;
  // CanStart's first checks, without building its list: a head that is busy
  // or waits starts nothing and records nothing, alone or with its group.
  if (state.busy_until > tables_.now) return;
  const InstrId head = queue[static_cast<size_t>(state.next)];
  int32_t index = tables_.queue_index[position][static_cast<size_t>(state.next)];
  if (index < 0) index = accesses_.IndexOf(head);  // throws as the lookup does
  if (tables_.pending[static_cast<size_t>(index)] != 0) return;
  const int32_t group = group_of_.empty() ? kNoGroup : group_of_[static_cast<size_t>(index)];
  candidates_.clear();
  candidates_.push_back(Candidate{head, unit, &state, index});
  if (group != kNoGroup) {
    if (group == kMissingGroup) throw std::out_of_range("map::at");
    const auto g = static_cast<size_t>(group);
    for (uint32_t k = group_begin_[g]; k < group_begin_[g + 1]; ++k) {
      const GroupMember& member = group_members_[k];
      if (member.id == head) continue;
      // Without a place, the lookups throw as they would have.
      const int32_t place =
          member.position >= 0
              ? member.position
              : PositionOf(Checked(solution.non_conv_unit_of, member.id, "non_conv_unit_of"));
      auto& [other_unit, other] = unit_order_[static_cast<size_t>(place)];
      // Every member must be at the head of its own queue. If one is still behind other work the
      // whole group waits, and a later scan tries again.
      if (other->second.at(static_cast<size_t>(other->first.next)) != member.id) return;
      candidates_.push_back(Candidate{member.id, other_unit, &other->first, member.index});
    }
  }
  if (!run.CanStart(candidates_)) return;
  // Emptied once per group and not per member, so that what one start leaves there is still
  // present for the next.
  run.group_reads.clear();
  for (const Candidate& c : candidates_) {
    run.Start(c);
    ++c.state->next;
  }
  if (tables_.track_heads) {
    // A separate loop, so that every queue of the group has already moved on when the heads are
    // refreshed.
    for (const Candidate& c : candidates_) {
      run.RefreshHead(tables_.queued_at[static_cast<size_t>(c.index)]);
    }
  }
  progress = true;
}

// Moves each load as late as its readers and the next load on the same unit allow. The queue is
// walked from its end, because the place of a later load limits the one before it.
void ListScheduler::PlaceLoadsLate(const Solution& solution, bool ignore_port_conflicts) {
  for (size_t position = 0; position < unit_order_.size(); ++position) {
    const auto& [unit, entry] = unit_order_[position];
    if (unit.type != Module::LOAD_WEIGHT && unit.type != Module::LOAD_TILE) continue;
    int64_t bound = std::numeric_limits<int64_t>::max();
    const auto& queue = entry->second;
    const auto& numbers = tables_.queue_index[position];
    for (size_t k = queue.size(); k-- > 0;) {
      const InstrId load = queue[k];
      const int32_t index = numbers[k] >= 0 ? numbers[k] : accesses_.IndexOf(load);
      const auto slot = static_cast<size_t>(index);
      // A load nobody reads is placed as if needed when the schedule ends.
      int64_t end = std::min(bound, tables_.now - 1);
      bool needed = false;
      for (uint32_t k = links_.succ_begin[slot]; k < links_.succ_begin[slot + 1]; ++k) {
        const int32_t succ = links_.succs[k];
        if (succ < 0 || tables_.has_span[static_cast<size_t>(succ)] == 0) continue;
        // The first reader with a span lifts the limit set by the end of the schedule; from then
        // on the earliest start among the readers decides.
        if (!needed) end = bound;
        needed = true;
        end = std::min(end, tables_.span[static_cast<size_t>(succ)].start - 1);
      }
      const auto [module, data] = latency_ledger_.at(load);
      // Both ends of a span belong to it, hence the + 1 and - 1 below. With module 10, data 1 and
      // the first reader at 50, end is 49, total is 11 and the span runs from 39 to 49.
      const int64_t total = int64_t{module} + data;
      if (ignore_port_conflicts) {
        tables_.SetSpan(index, Span(end - total + 1, end));
        bound = end - total;
        continue;
      }
      const auto writes = accesses_.writes(accesses_.instruction(index));
      if (writes.empty() || tables_.has_span[slot] == 0) continue;
      auto& ports = FirstWritePorts(solution, writes.front());
      const Span old_span = tables_.span[slot];
      // The present place is the one to beat: a candidate must end later than this, and the second
      // port must in turn beat the first.
      Span best(old_span.start, old_span.end + data);
      ListPort* best_port = nullptr;
      for (auto& port : ports) {
        if (end <= best.end) continue;
        // The first booking after the candidate's end. Bookings never
        // overlap, so moving the end before the one ahead of it makes that
        // one the first after.
        auto after = std::upper_bound(port.begin(), port.end(), end,
                                      [](int64_t t, const Span& a) { return t < a.start; });
        // Slides the candidate forward in the booking list until it fits. With total 11, end 49
        // and a booking from 30 to 44, the candidate 39 to 49 collides; c becomes 29 and 19 to 29
        // is tried next. The search stops once c no longer improves on best.
        for (int64_t c = end; c > best.end; --after) {
          const Span candidate(c - total + 1, c);
          if (after == port.begin() || std::prev(after)->end < candidate.start) {
            best = candidate;
            best_port = &port;
            break;
          }
          c = std::prev(after)->start - 1;
        }
      }
      if (best_port == nullptr) continue;
      // The port is booked for the full total, while the recorded span leaves out the first data
      // cycles: a booking from 39 to 49 with data 1 is recorded as 40 to 49.
      tables_.SetSpan(index, Span(best.start + data, best.end));
      bool hit = false;
      for (auto& port : ports) {
        const auto at = FindBooking(port, old_span);
        if (at == port.end()) continue;
        port.erase(at);
        hit = true;
        break;
      }
      RUVO_CHECK(hit) << "Could not remove old_span " << old_span;
      // Searched only after the old booking is erased, since erasing from the same vector would
      // invalidate the position. Inserting before the first booking that starts later keeps the
      // list sorted, which the binary searches need.
      const auto at = std::upper_bound(best_port->begin(), best_port->end(), best.end,
                                       [](int64_t t, const Span& a) { return t < a.start; });
      best_port->insert(at, best);
      bound = best.start - 1;
    }
  }
}

// Gives the ports of the bank that holds instance 0 of the buffer. Where no slot stands for that
// instance, the solution's bank table is asked instead; a missing bank throws std::out_of_range on
// either way.
std::vector<ListScheduler::Port>& ListScheduler::FirstWritePorts(const Solution& solution,
                                                                  int32_t root) {
  // Instance 0's slot holds its bank's ports, as the lookups would find them.
  const auto [first, last] = accesses_.slots_of(root);
  for (int32_t k = first; k < last; ++k) {
    const DenseAccesses::Slot& slot = accesses_.slot(k);
    if (slot.instance.dup != 0) continue;
    if (!slot.has_bank || slot.ports == nullptr) throw std::out_of_range("map::at");
    return *slot.ports;
  }
  return ports_.at(solution.bank_of.at(BufInstance{accesses_.root(root).buf, 0}));
}

// The first pass takes the loads as free and so shows when each is needed; the second is the real
// run. Starting from the program order makes a repeated call independent of the sorting done by
// the last one.
void ListScheduler::DoIt(const Solution& solution, bool ignore_port_conflicts) {
  module_queues_ = program_module_queues_;
  Schedule(solution, true, ignore_port_conflicts);
  // Loads nobody reads go last; stores with nothing to wait for count as
  // ready at 0.
  const auto key = [this](InstrId id, bool stores) {
    const auto index = static_cast<size_t>(accesses_.IndexOf(id));
    if (stores) {
      if (links_.has_deps[index] == 0) return int64_t{0};
      if (tables_.ready_at[index] == kNoTime) {
        throw std::out_of_range("ready_time has no entry for " + to_string(id));
      }
      return tables_.ready_at[index];
    }
    // Loads needed at 30, at 12 and by nobody are sorted as 12, 30, nobody. A load with successors
    // but no recorded time is an error, not a load to put last.
    if (links_.has_succs[index] == 0) return std::numeric_limits<int64_t>::max();
    if (tables_.needed_at[index] == kNoTime) {
      throw std::out_of_range("need_time has no entry for " + to_string(id));
    }
    return tables_.needed_at[index];
  };
  for (auto& [module, queue] : module_queues_) {
    if (queue.empty()) continue;
    if (module != Module::LOAD_WEIGHT && module != Module::LOAD_TILE &&
        module != Module::STORE_TILE) {
      RUVO_INTERNAL() << "Check failed: mod == Module::STORE_TILE ";
    }
    // One element is never compared, so its key is never asked for.
    if (queue.size() < 2) continue;
    // The keys looked up once: the sort compares only them, so it moves the
    // pairs exactly as it would move the ids.
    keyed_.clear();
    for (const InstrId id : queue) keyed_.emplace_back(key(id, module == Module::STORE_TILE), id);
    SortByKey(keyed_);
    for (size_t k = 0; k < queue.size(); ++k) queue[k] = keyed_[k].second;
  }
  // The solution is the one just resolved, so its slots and group tables are used again; only the
  // order within the sorted queues has changed.
  Replay(solution, false, ignore_port_conflicts, true);
}

}  // namespace ruvo::compile::schedule

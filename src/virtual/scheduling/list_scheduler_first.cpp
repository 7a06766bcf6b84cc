// The first schedule: every unit takes the best ready instruction of its
// priority list at each event, and what the run decides becomes the first
// solution.

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/list_scheduler_run.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;

bool IsLoad(Module module) { return module == Module::LOAD_WEIGHT || module == Module::LOAD_TILE; }

// What one unit kind has left to start, in priority order, and the ready
// ones among them by release cycle, then priority: a unit then looks at the
// ready instructions only instead of walking the whole list at every event.
struct KindQueue {
  std::vector<InstrId> order;
  std::vector<bool> started;
  size_t first_left = 0;
  size_t left = 0;
  std::set<std::pair<int64_t, size_t>> ready;

  InstrId Front() const { return order[first_left]; }
  void Start(size_t position, int64_t released) {
    started[position] = true;
    ready.erase({released, position});
    --left;
    while (first_left < order.size() && started[first_left]) ++first_left;
  }
};

// The banks of every instance of the buffers: all that a bank assignment of
// theirs changes, so all that a failed one must set back.
std::vector<std::pair<BufInstance, Bank>> BanksOf(const Solution& solution,
                                                  const std::set<XBuf>& buffers) {
  std::vector<std::pair<BufInstance, Bank>> banks;
  for (const XBuf& buf : buffers) {
    const auto instances = solution.instances_of.find(buf);
    if (instances == solution.instances_of.end()) continue;
    for (const BufInstance::Id dup : instances->second) {
      const BufInstance instance{buf, dup};
      if (const auto bank = solution.bank_of.find(instance); bank != solution.bank_of.end()) {
        banks.emplace_back(instance, bank->second);
      }
    }
  }
  return banks;
}

// The banks of instance 0 of every buffer of the list: cyclic over a
// shuffled order, then the colouring of the conflict graph where it gives one.
void FirstBanks(std::vector<XBuf> buffers, Memory memory, int32_t banks,
                const std::map<XBuf, std::set<XBuf>>& conflicts, Random& random,
                Solution& solution) {
  Shuffle(buffers, random.engine());
  for (size_t k = 0; k < buffers.size(); ++k) {
    solution.bank_of[BufInstance{buffers[k], 0}] =
        Bank{memory, static_cast<int32_t>(k % static_cast<size_t>(banks))};
  }
  for (const auto& [buf, colour] : AssignBanks(conflicts, banks, {})) {
    solution.bank_of[BufInstance{buf, 0}] = Bank{memory, colour};
  }
}

}  // namespace

// One first schedule: what its steps share, the solution it fills and the
// run that times it.
class ListScheduler::FirstSchedule {
 public:
  // After the scheduler's ResetState.
  FirstSchedule(ListScheduler& scheduler, const std::vector<InstrId>& priority_order,
                const std::vector<InstrId>& topological_order, bool preplace_loads,
                bool ignore_ports, const SchedulerServices& services)
      : scheduler_(scheduler),
        code_(scheduler.code_),
        arch_(scheduler.arch_),
        priority_order_(priority_order),
        topological_order_(topological_order),
        preplace_loads_(preplace_loads),
        services_(services),
        run_(scheduler, solution_, Run::Kind::kFirstSchedule, false, ignore_ports) {}
  FirstSchedule(const FirstSchedule&) = delete;
  FirstSchedule& operator=(const FirstSchedule&) = delete;

  Solution Build();

 private:
  // Set-up, before the run starts.
  void CountActDependencies();
  void FillKindQueues();
  void PlaceFirstBanks();
  void BankBatchRelativesApart();
  void DrawStoreUnits();
  void CheckProducers() const;
  void PreplaceLoads();

  // The run: events, then the units by rank.
  void CompleteEvents();
  void ScanRankedUnits(bool& progress);
  std::vector<std::pair<Unit, UnitEntry*>> RankedUnits() const;
  void MarkIfReady(InstrId id);
  void Complete(InstrId id);

  // The choice of a unit's next instruction and its record in the solution.
  Module ModuleOf(InstrId id) const;
  const SuperConv& SuperConvOf(InstrId id) const;
  bool ActsFree(InstrId id) const;
  bool HasAccBank(InstrId id, Module module) const;
  InstrId ChainStart(InstrId id) const;
  InstrId Choose(const Unit& unit, const KindQueue& queue) const;
  bool BoundElsewhere(InstrId id, const Unit& unit) const;
  void Commit(const Candidate& c);

  ListScheduler& scheduler_;
  const Code& code_;
  const vyn::Arch& arch_;
  const std::vector<InstrId>& priority_order_;
  const std::vector<InstrId>& topological_order_;
  const bool preplace_loads_;
  const SchedulerServices& services_;
  Solution solution_;
  Run run_;

  // Per act the acts it still waits for, and the acts waiting for it.
  std::map<InstrId, int64_t> act_preds_pending_;
  std::map<InstrId, std::set<InstrId>> act_succs_;
  std::map<Module, KindQueue> queues_;
  // Each instruction's queue and its place there.
  std::unordered_map<InstrId, std::pair<KindQueue*, size_t>> slot_of_;
  std::unordered_set<InstrId> marked_ready_;
  // The groups already in the compute order.
  std::set<SuperGroupId> listed_groups_;
};

Solution ListScheduler::InitialSchedule(const std::vector<InstrId>& priority_order,
                                        const std::vector<InstrId>& topological_order,
                                        bool preplace_loads, bool ignore_ports,
                                        const SchedulerServices& scheduler) {
  ResetState();
  FirstSchedule first(*this, priority_order, topological_order, preplace_loads, ignore_ports,
                      scheduler);
  return first.Build();
}

Solution ListScheduler::FirstSchedule::Build() {
  CountActDependencies();
  FillKindQueues();
  PlaceFirstBanks();
  if (static_cast<int>(scheduler_.config_.batch_interleave) >= 2) BankBatchRelativesApart();
  DrawStoreUnits();
  CheckProducers();
  // The instances and their banks are set: nothing below changes them.
  scheduler_.PrepareRun(solution_);
  run_.SetUpAccumulatorBanks();
  for (const InstrId id : priority_order_) MarkIfReady(id);
  if (preplace_loads_) PreplaceLoads();

  RunTables& tables = scheduler_.tables_;
  while (run_.scheduled < scheduler_.num_to_schedule_ || !tables.events.empty()) {
    bool progress = false;
    if (!tables.events.empty()) {
      CompleteEvents();
      progress = true;
    }
    ScanRankedUnits(progress);
    if (!progress) {
      throw std::logic_error(scheduler_.name_ + ": initial scheduling failed to progress");
    }
  }
  return std::move(solution_);
}

Module ListScheduler::FirstSchedule::ModuleOf(InstrId id) const {
  const Module module = instructions::ModuleType(code_(id));
  const bool no_depthwise = arch_.depthwise_conv_unit_count == 0;
  return module == Module::DW_CONVOLUTION && no_depthwise ? Module::CONVOLUTION : module;
}

const SuperConv& ListScheduler::FirstSchedule::SuperConvOf(InstrId id) const {
  const SuperConvId super_id = Checked(scheduler_.comp_traits_, id, "CompTraits").super_conv_id;
  return scheduler_.super_convs_.at(super_id);
}

void ListScheduler::FirstSchedule::CountActDependencies() {
  const InstructionGraph act_graph = scheduler_.ActDependencyGraph();
  for (const InstrId id : code_) {
    if (instructions::ModuleType(code_(id)) != Module::ACT) continue;
    act_preds_pending_[id] = static_cast<int64_t>(act_graph.DependenciesOf(id).size());
    act_succs_[id] = act_graph.SuccessorsOf(id);
  }
}

void ListScheduler::FirstSchedule::FillKindQueues() {
  for (const auto& [unit, entry] : scheduler_.unit_order_) queues_[unit.type];
  for (const InstrId id : priority_order_) {
    const Module module = ModuleOf(id);
    if (module == Module::MERGE_SUB_TILES) continue;
    KindQueue& queue = queues_.at(module);
    slot_of_[id] = {&queue, queue.order.size()};
    queue.order.push_back(id);
  }
  for (auto& [module, queue] : queues_) {
    queue.started.assign(queue.order.size(), false);
    queue.left = queue.order.size();
  }
}

void ListScheduler::FirstSchedule::PlaceFirstBanks() {
  const BufferLedger& ledger = services_.buffer_ledger;
  std::vector<XBuf> data_buffers, weight_buffers;
  for (const XBuf& buf : ledger.roots) {
    solution_.instances_of[buf] = {0};
    if (buffer::BufType(buf) == Memory::DATA_M) data_buffers.push_back(buf);
    if (buffer::BufType(buf) == Memory::WEIGHT_M) weight_buffers.push_back(buf);
  }
  FirstBanks(data_buffers, Memory::DATA_M, arch_.data_mem_banks, ledger.adjacent_data_buffers,
             services_.random, solution_);
  FirstBanks(weight_buffers, Memory::WEIGHT_M, arch_.weight_mem_banks,
             ledger.parallel_weight_buffers, services_.random, solution_);
}

// The destinations of a tile load's batch relatives go to parallel banks
// where an assignment is found; a failed one sets their banks back.
void ListScheduler::FirstSchedule::BankBatchRelativesApart() {
  BufferLedger& ledger = services_.buffer_ledger;
  for (const InstrId id : code_) {
    if (!std::holds_alternative<instructions::LoadTile>(code_(id))) continue;
    const auto relatives = services_.batch_group_relatives(id, false);
    if (relatives.size() < 2) continue;
    std::set<XBuf> parallel;
    for (const InstrId relative : relatives) {
      for (const XBuf& dest : instructions::GetDestinations(code_(relative))) {
        parallel.insert(dest);
      }
    }
    const std::vector<std::pair<BufInstance, Bank>> before = BanksOf(solution_, parallel);
    if (!solution_.AssignBanksForParallelBuffers(code_, ledger, services_.random, parallel,
                                                 arch_.data_mem_banks, true, 0)) {
      for (const auto& [instance, bank] : before) solution_.bank_of[instance] = bank;
      ledger.Populate(code_);
    }
  }
}

void ListScheduler::FirstSchedule::DrawStoreUnits() {
  for (const InstrId id : topological_order_) {
    if (ModuleOf(id) != Module::STORE_TILE) continue;
    const auto index = services_.random.UnitRange(Module::STORE_TILE)(services_.random.engine());
    solution_.non_conv_unit_of[id] = Unit{Module::STORE_TILE, static_cast<int32_t>(index)};
  }
}

void ListScheduler::FirstSchedule::CheckProducers() const {
  const BufferLedger& ledger = services_.buffer_ledger;
  for (const XBuf& buf : ledger.roots) {
    if (buffer::BufType(buf) == Memory::ACC_M) continue;
    const auto producers = ledger.producers.find(buf);
    const int64_t count = producers == ledger.producers.end() ? 0 : producers->second.size();
    // Only a buffer with instances is counted, as the replay counts them.
    if (count <= 0 && !solution_.instances_of.at(buf).empty()) {
      RUVO_INTERNAL() << "Check failed: producers_pending[DupOf(buf, dup)] > 0 ";
    }
  }
}

void ListScheduler::FirstSchedule::MarkIfReady(InstrId id) {
  const auto slot = slot_of_.find(id);
  if (slot == slot_of_.end() || scheduler_.PendingOf(id) != 0) return;
  if (!marked_ready_.insert(id).second) return;
  slot->second.first->ready.emplace(scheduler_.ReleasedAt(id), slot->second.second);
}

void ListScheduler::FirstSchedule::Complete(InstrId id) {
  if (IsAct(code_(id))) {
    for (const InstrId succ : act_succs_.at(id)) {
      if (--act_preds_pending_.at(succ) < 0) {
        RUVO_INTERNAL() << "Check failed: act_preds_pending.at(succ) >= 0 ";
      }
    }
  }
  run_.Complete(id);
  if (const auto succs = scheduler_.successors_.find(id); succs != scheduler_.successors_.end()) {
    for (const InstrId succ : succs->second) MarkIfReady(succ);
  }
}

// Each load goes to the unit of its kind with the fewest loads so far, done
// at cycle 0.
void ListScheduler::FirstSchedule::PreplaceLoads() {
  for (const InstrId id : priority_order_) {
    const Module module = instructions::ModuleType(code_(id));
    if (!IsLoad(module)) continue;
    UnitState* least = nullptr;
    Unit chosen;
    for (int32_t i = 0; i < CountOf(arch_, module); ++i) {
      UnitState& state = scheduler_.units_.at(Unit{module, i}).first;
      if (least == nullptr || state.next < least->next) {
        least = &state;
        chosen = Unit{module, i};
      }
    }
    if (least == nullptr) throw std::out_of_range("No unit for load " + to_string(id));
    solution_.non_conv_unit_of[id] = chosen;
    ++least->next;
    Complete(id);
    ++run_.scheduled;
  }
}

void ListScheduler::FirstSchedule::CompleteEvents() {
  RunTables& tables = scheduler_.tables_;
  tables.now = tables.events.earliest();
  for (const int32_t index : tables.events.PopEarliest()) {
    if (index >= 0) Complete(scheduler_.accesses_.instruction(index).id);
  }
}

// Free units first; an even convolution unit ranks 1000 cycles later, and on
// equal rank the higher index goes first.
std::vector<std::pair<Unit, ListScheduler::UnitEntry*>>
ListScheduler::FirstSchedule::RankedUnits() const {
  std::vector<std::pair<Unit, UnitEntry*>> order = scheduler_.unit_order_;
  const auto rank = [](const std::pair<Unit, UnitEntry*>& u) {
    const bool even_conv = u.first.type == Module::CONVOLUTION && u.first.id % 2 == 0;
    return u.second->first.busy_until + (even_conv ? 1000 : 0);
  };
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a.first.id > b.first.id;
  });
  return order;
}

void ListScheduler::FirstSchedule::ScanRankedUnits(bool& progress) {
  std::vector<Candidate>& candidates = scheduler_.candidates_;
  for (const auto& [unit, entry] : RankedUnits()) {
    if (preplace_loads_ && IsLoad(unit.type)) continue;
    const KindQueue& queue = queues_.at(unit.type);
    if (queue.left == 0) continue;
    const InstrId chosen = Choose(unit, queue);
    if (BoundElsewhere(chosen, unit)) continue;
    candidates.assign({Candidate{chosen, unit, &entry->first}});
    if (!run_.CanStart(candidates)) continue;
    Commit(candidates.front());
    progress = true;
  }
}

bool ListScheduler::FirstSchedule::ActsFree(InstrId id) const {
  for (const InstrId act : SuperConvOf(id).acts) {
    if (act_preds_pending_.at(act) != 0) return false;
  }
  return true;
}

bool ListScheduler::FirstSchedule::HasAccBank(InstrId id, Module module) const {
  const size_t k = static_cast<size_t>(arch_.acc_mem_banks_per_conv);
  for (const auto& acc : scheduler_.buffer_ledger_.acc_writes.at(id)) {
    bool room = false;
    for (const auto& [unit, state] : run_.acc_units) {
      if (unit.type == module && (state.IsOpen(acc) || state.open_count() < k)) room = true;
    }
    if (!room) return false;
  }
  return true;
}

// The convolution a chain must start with while none of it has started: the
// zeros under a transposed tile's gaps go before its taps.
InstrId ListScheduler::FirstSchedule::ChainStart(InstrId id) const {
  const SuperConv& super_conv = SuperConvOf(id);
  const bool open = solution_.super_conv_order.contains(super_conv.id);
  return super_conv.fixed_first == InstrId{0} || open ? id : super_conv.fixed_first;
}

// The ready instruction released first (the earlier in priority order on a
// tie) that may start on the unit, else the first one left.
InstrId ListScheduler::FirstSchedule::Choose(const Unit& unit, const KindQueue& queue) const {
  if (IsLoad(unit.type)) return queue.Front();
  for (const auto& [release, position] : queue.ready) {
    const InstrId id = queue.order[position];
    const auto& instruction = code_(id);
    if ((IsConv(instruction) || IsAct(instruction)) && !ActsFree(id)) continue;
    if (IsConv(instruction) && (ChainStart(id) != id || !HasAccBank(id, unit.type))) continue;
    return id;
  }
  const InstrId front = queue.Front();
  return IsConv(code_(front)) ? ChainStart(front) : front;
}

// Whether the solution already put the instruction's super convolution on
// another unit, or an act's on a convolution unit this act unit does not serve.
bool ListScheduler::FirstSchedule::BoundElsewhere(InstrId id, const Unit& unit) const {
  const auto& instruction = code_(id);
  if (IsConv(instruction)) {
    const auto placed = solution_.super_conv_unit_of.find(SuperConvOf(id).id);
    return placed != solution_.super_conv_unit_of.end() && placed->second != unit;
  }
  if (IsAct(instruction)) {
    const SuperConv& super_conv = SuperConvOf(id);
    const auto placed = solution_.super_conv_unit_of.find(super_conv.id);
    if (placed == solution_.super_conv_unit_of.end()) return true;
    return unit != scheduler_.ActUnitOf(placed->second, super_conv.kind);
  }
  return false;
}

void ListScheduler::FirstSchedule::Commit(const Candidate& c) {
  const auto& instruction = code_(c.id);
  if (IsAct(instruction)) {
    const SuperGroupId group = SuperConvOf(c.id).group;
    if (listed_groups_.insert(group).second) solution_.compute_order.push_back(group);
  } else if (instructions::ModuleType(instruction) == Module::ACT) {
    solution_.compute_order.push_back(c.id);
  }
  run_.group_reads.clear();
  run_.Start(c);
  ++c.state->next;
  if (IsConv(instruction)) {
    const SuperConvId super_id = SuperConvOf(c.id).id;
    solution_.super_conv_unit_of[super_id] = c.unit;
    solution_.super_conv_order[super_id].push_back(c.id);
  } else if (!IsAct(instruction)) {
    solution_.non_conv_unit_of[c.id] = c.unit;
  }
  const Module module = instructions::ModuleType(instruction);
  if (IsLoad(module) || module == Module::STORE_TILE) solution_.load_store_order.push_back(c.id);
  const auto& [queue, position] = slot_of_.at(c.id);
  queue->Start(position, scheduler_.ReleasedAt(c.id));
}

}  // namespace ruvo::compile::schedule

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

Solution ListScheduler::InitialSchedule(const std::vector<InstrId>& priority_order,
                                        const std::vector<InstrId>& topological_order,
                                        bool preplace_loads, bool ignore_ports,
                                        const SchedulerServices& scheduler) {
  ResetState();
  Solution solution;
  Run run(*this, solution, Run::Kind::kFirstSchedule, false, ignore_ports);
  const bool no_depthwise = arch_.depthwise_conv_unit_count == 0;
  const auto module_of = [&](InstrId id) {
    const Module module = instructions::ModuleType(code_(id));
    return module == Module::DW_CONVOLUTION && no_depthwise ? Module::CONVOLUTION : module;
  };
  const auto super_conv_of = [&](InstrId id) -> const SuperConv& {
    return super_convs_.at(Checked(comp_traits_, id, "CompTraits").super_conv_id);
  };

  std::map<InstrId, int64_t> act_preds_pending;
  std::map<InstrId, std::set<InstrId>> act_succs;
  {
    const InstructionGraph act_graph = ActDependencyGraph();
    for (const InstrId id : code_) {
      if (instructions::ModuleType(code_(id)) != Module::ACT) continue;
      act_preds_pending[id] = static_cast<int64_t>(act_graph.DependenciesOf(id).size());
      act_succs[id] = act_graph.SuccessorsOf(id);
    }
  }

  std::map<Module, KindQueue> queues;
  std::unordered_map<InstrId, std::pair<KindQueue*, size_t>> slot_of;
  for (const auto& [unit, entry] : unit_order_) queues[unit.type];
  for (const InstrId id : priority_order) {
    const Module module = module_of(id);
    if (module == Module::MERGE_SUB_TILES) continue;
    KindQueue& queue = queues.at(module);
    slot_of[id] = {&queue, queue.order.size()};
    queue.order.push_back(id);
  }
  for (auto& [module, queue] : queues) {
    queue.started.assign(queue.order.size(), false);
    queue.left = queue.order.size();
  }

  BufferLedger& ledger = scheduler.buffer_ledger;
  std::vector<XBuf> data_buffers, weight_buffers;
  for (const XBuf& buf : ledger.roots) {
    solution.instances_of[buf] = {0};
    if (buffer::BufType(buf) == Memory::DATA_M) data_buffers.push_back(buf);
    if (buffer::BufType(buf) == Memory::WEIGHT_M) weight_buffers.push_back(buf);
  }
  FirstBanks(data_buffers, Memory::DATA_M, arch_.data_mem_banks, ledger.adjacent_data_buffers,
             scheduler.random, solution);
  FirstBanks(weight_buffers, Memory::WEIGHT_M, arch_.weight_mem_banks,
             ledger.parallel_weight_buffers, scheduler.random, solution);

  if (static_cast<int>(config_.batch_interleave) >= 2) {
    for (const InstrId id : code_) {
      if (!std::holds_alternative<instructions::LoadTile>(code_(id))) continue;
      const auto relatives = scheduler.batch_group_relatives(id, false);
      if (relatives.size() < 2) continue;
      std::set<XBuf> parallel;
      for (const InstrId relative : relatives) {
        for (const XBuf& dest : instructions::GetDestinations(code_(relative))) {
          parallel.insert(dest);
        }
      }
      const std::vector<std::pair<BufInstance, Bank>> before = BanksOf(solution, parallel);
      if (!solution.AssignBanksForParallelBuffers(code_, ledger, scheduler.random, parallel,
                                                  arch_.data_mem_banks, true, 0)) {
        for (const auto& [instance, bank] : before) solution.bank_of[instance] = bank;
        ledger.Populate(code_);
      }
    }
  }

  for (const InstrId id : topological_order) {
    if (module_of(id) != Module::STORE_TILE) continue;
    const auto index = scheduler.random.UnitRange(Module::STORE_TILE)(scheduler.random.engine());
    solution.non_conv_unit_of[id] = Unit{Module::STORE_TILE, static_cast<int32_t>(index)};
  }

  for (const XBuf& buf : ledger.roots) {
    if (buffer::BufType(buf) == Memory::ACC_M) continue;
    const auto producers = ledger.producers.find(buf);
    const int64_t count = producers == ledger.producers.end() ? 0 : producers->second.size();
    // Only a buffer with instances is counted, as the replay counts them.
    if (count <= 0 && !solution.instances_of.at(buf).empty()) {
      RUVO_INTERNAL() << "Check failed: producers_pending[DupOf(buf, dup)] > 0 ";
    }
  }
  // The instances and their banks are set: nothing below changes them.
  PrepareRun(solution);
  run.SetUpAccumulatorBanks();

  const auto released = [&](InstrId id) { return ReleasedAt(id); };
  std::unordered_set<InstrId> marked_ready;
  const auto mark_if_ready = [&](InstrId id) {
    const auto slot = slot_of.find(id);
    if (slot == slot_of.end() || PendingOf(id) != 0) return;
    if (!marked_ready.insert(id).second) return;
    slot->second.first->ready.emplace(released(id), slot->second.second);
  };
  for (const InstrId id : priority_order) mark_if_ready(id);

  const auto complete = [&](InstrId id) {
    if (IsAct(code_(id))) {
      for (const InstrId succ : act_succs.at(id)) {
        if (--act_preds_pending.at(succ) < 0) {
          RUVO_INTERNAL() << "Check failed: act_preds_pending.at(succ) >= 0 ";
        }
      }
    }
    run.Complete(id);
    if (const auto succs = successors_.find(id); succs != successors_.end()) {
      for (const InstrId succ : succs->second) mark_if_ready(succ);
    }
  };

  if (preplace_loads) {
    for (const InstrId id : priority_order) {
      const Module module = instructions::ModuleType(code_(id));
      if (!IsLoad(module)) continue;
      UnitState* least = nullptr;
      Unit chosen;
      for (int32_t i = 0; i < CountOf(arch_, module); ++i) {
        UnitState& state = units_.at(Unit{module, i}).first;
        if (least == nullptr || state.next < least->next) {
          least = &state;
          chosen = Unit{module, i};
        }
      }
      if (least == nullptr) throw std::out_of_range("No unit for load " + to_string(id));
      solution.non_conv_unit_of[id] = chosen;
      ++least->next;
      complete(id);
      ++run.scheduled;
    }
  }

  std::set<SuperGroupId> listed_groups;
  const size_t k = static_cast<size_t>(arch_.acc_mem_banks_per_conv);
  const auto acts_free = [&](InstrId id) {
    for (const InstrId act : super_conv_of(id).acts) {
      if (act_preds_pending.at(act) != 0) return false;
    }
    return true;
  };
  const auto has_acc_bank = [&](InstrId id, Module module) {
    for (const auto& acc : buffer_ledger_.acc_writes.at(id)) {
      bool room = false;
      for (const auto& [unit, state] : run.acc_units) {
        if (unit.type == module && (state.IsOpen(acc) || state.open_count() < k)) room = true;
      }
      if (!room) return false;
    }
    return true;
  };
  // The convolution a chain must start with while none of it has started:
  // the zeros under a transposed tile's gaps go before its taps.
  const auto chain_start = [&](InstrId id) {
    const SuperConv& super_conv = super_conv_of(id);
    const bool open = solution.super_conv_order.contains(super_conv.id);
    return super_conv.fixed_first == InstrId{0} || open ? id : super_conv.fixed_first;
  };
  // The ready instruction released first (the earlier in priority order on
  // a tie) that may start on the unit, else the first one left.
  const auto choose = [&](const Unit& unit, const KindQueue& queue) {
    if (IsLoad(unit.type)) return queue.Front();
    for (const auto& [release, position] : queue.ready) {
      const InstrId id = queue.order[position];
      const auto& instruction = code_(id);
      if ((IsConv(instruction) || IsAct(instruction)) && !acts_free(id)) continue;
      if (IsConv(instruction) && (chain_start(id) != id || !has_acc_bank(id, unit.type))) continue;
      return id;
    }
    const InstrId front = queue.Front();
    return IsConv(code_(front)) ? chain_start(front) : front;
  };
  const auto bound_elsewhere = [&](InstrId id, const Unit& unit) {
    const auto& instruction = code_(id);
    if (IsConv(instruction)) {
      const auto placed = solution.super_conv_unit_of.find(super_conv_of(id).id);
      return placed != solution.super_conv_unit_of.end() && placed->second != unit;
    }
    if (IsAct(instruction)) {
      const SuperConv& super_conv = super_conv_of(id);
      const auto placed = solution.super_conv_unit_of.find(super_conv.id);
      if (placed == solution.super_conv_unit_of.end()) return true;
      return unit != ActUnitOf(placed->second, super_conv.kind);
    }
    return false;
  };
  const auto commit = [&](const Candidate& c) {
    const auto& instruction = code_(c.id);
    if (IsAct(instruction)) {
      const SuperGroupId group = super_conv_of(c.id).group;
      if (listed_groups.insert(group).second) solution.compute_order.push_back(group);
    } else if (instructions::ModuleType(instruction) == Module::ACT) {
      solution.compute_order.push_back(c.id);
    }
    run.group_reads.clear();
    run.Start(c);
    ++c.state->next;
    if (IsConv(instruction)) {
      const SuperConvId super_id = super_conv_of(c.id).id;
      solution.super_conv_unit_of[super_id] = c.unit;
      solution.super_conv_order[super_id].push_back(c.id);
    } else if (!IsAct(instruction)) {
      solution.non_conv_unit_of[c.id] = c.unit;
    }
    const Module module = instructions::ModuleType(instruction);
    if (IsLoad(module) || module == Module::STORE_TILE) solution.load_store_order.push_back(c.id);
    const auto& [queue, position] = slot_of.at(c.id);
    queue->Start(position, released(c.id));
  };

  while (true) {
    if (run.scheduled >= num_to_schedule_ && events_.empty()) break;
    bool progress = false;
    if (!events_.empty()) {
      now_ = events_.earliest();
      for (const int32_t index : events_.PopEarliest()) {
        if (index >= 0) complete(accesses_.instruction(index).id);
      }
      progress = true;
    }

    // Free units first; an even convolution unit ranks 1000 cycles later,
    // and on equal rank the higher index goes first.
    std::vector<std::pair<Unit, UnitEntry*>> order = unit_order_;
    const auto rank = [](const std::pair<Unit, UnitEntry*>& u) {
      const bool even_conv = u.first.type == Module::CONVOLUTION && u.first.id % 2 == 0;
      return u.second->first.busy_until + (even_conv ? 1000 : 0);
    };
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      if (rank(a) != rank(b)) return rank(a) < rank(b);
      return a.first.id > b.first.id;
    });

    for (const auto& [unit, entry] : order) {
      if (preplace_loads && IsLoad(unit.type)) continue;
      const KindQueue& queue = queues.at(unit.type);
      if (queue.left == 0) continue;
      const InstrId chosen = choose(unit, queue);
      if (bound_elsewhere(chosen, unit)) continue;
      candidates_.assign({Candidate{chosen, unit, &entry->first}});
      if (!run.CanStart(candidates_)) continue;
      commit(candidates_.front());
      progress = true;
    }
    if (!progress) throw std::logic_error(name_ + ": initial scheduling failed to progress");
  }
  return solution;
}

}  // namespace ruvo::compile::schedule

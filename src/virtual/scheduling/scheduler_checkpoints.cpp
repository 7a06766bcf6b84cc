/*
 * Writes solutions to checkpoint files, reads them back, and completes the unit assignment of a
 * solution. Both public LoadSolution overloads end in the private one, which reads the file into a
 * local solution, has CheckLoaded test it against the code and ledger, and only then replaces the
 * caller's solution. A rejected checkpoint therefore changes neither the solution nor the id
 * generators. UnitMapping is separate from this and draws from the run's random source.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "ir/internal_check.h"
#include "config/scheduler_config.h"
#include "virtual/scheduling/checkpoint_name.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/serialize_solution.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

// The exception carries only the broken rule; CheckLoaded adds the file and the scheduler's name.
void Require(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
}

// The rules a loaded solution must keep to fit the code of a piece; each
// step throws std::runtime_error naming the first entry that breaks its
// rule.
class LoadedSolutionCheck {
 public:
  // Keeps references only, so scheduler, solution and code must outlive the check. The steps build
  // on each other: ComputeOrder and InterconnectFollowers read orders that SuperConvOrders has
  // already matched to the code.
  LoadedSolutionCheck(const Scheduler& scheduler, const Solution& solution,
                      const Scheduler::Code& code)
      : scheduler_(scheduler), solution_(solution), code_(code) {}

  // Every placed instruction and super convolution is in the code, on a
  // unit of its kind.
  void Units() const {
    // Only placed instructions are tested; one without a unit is not refused here. The membership
    // test comes first because the next line looks the instruction up in the code.
    for (const auto& [id, unit] : solution_.non_conv_unit_of) {
      Require(InCode(id), "unit of unknown instruction " + instructions::to_string(id));
      Require(UnitFits(unit, instructions::ModuleType(code_(id))),
              "instruction " + instructions::to_string(id) + " on a unit it cannot run on");
    }
    for (const auto& [s, unit] : solution_.super_conv_unit_of) {
      Require(SuperConvInCode(s), "unit of unknown super convolution");
      Require(UnitFits(unit, SuperConvs().at(s).kind),
              "super convolution on a unit it cannot run on");
    }
  }

  // One order per super convolution of the code, a permutation of its
  // convolutions; spreads name super convolutions of the code.
  void SuperConvOrders() const {
    // Equal counts together with the test of each key below mean that no super convolution lacks
    // an order: three in the code and three known, distinct keys leave none out.
    const size_t super_convs_in_code = static_cast<size_t>(
        std::count_if(SuperConvs().begin(), SuperConvs().end(),
                      [&](const auto& entry) { return SuperConvInCode(entry.first); }));
    Require(solution_.super_conv_order.size() == super_convs_in_code,
            "super-convolution orders do not match the super convolutions");
    for (const auto& [s, order] : solution_.super_conv_order) {
      Require(SuperConvInCode(s), "order of unknown super convolution");
      const auto super_conv = SuperConvs().find(s);
      Require(std::is_permutation(order.begin(), order.end(), super_conv->second.convs.begin(),
                                  super_conv->second.convs.end()),
              "super-convolution order is not one of its convolutions");
    }
    for (const auto& [s, count] : solution_.spread_super_convs) {
      Require(SuperConvInCode(s) && count >= 1, "unknown or empty spread");
    }
  }

  // The replay queues every instruction once: loads by their kind, the
  // rest where the compute order names them or their group.
  void ComputeOrder() const {
    // Seeding the set with the loads makes a compute order that names a load fail as a repeat. A
    // convolution named both by itself and through its group fails the same way.
    std::set<InstrId> queued;
    const auto queue = [&queued](InstrId id) {
      Require(queued.insert(id).second,
              "compute order queues instruction " + instructions::to_string(id) + " twice");
    };
    for (const InstrId id : code_) {
      const Module kind = instructions::ModuleType(code_(id));
      if (kind == Module::LOAD_TILE || kind == Module::LOAD_WEIGHT) queued.insert(id);
    }
    for (const AnyId& id : solution_.compute_order) {
      if (const auto* instr = std::get_if<InstrId>(&id)) {
        Require(InCode(*instr), "compute order names unknown instruction");
        // Stores are not queued from the compute order, so naming one is accepted and does not
        // count towards repeats.
        if (instructions::ModuleType(code_(*instr)) != Module::STORE_TILE) queue(*instr);
        continue;
      }
      const auto group = scheduler_.super_conv_groups().find(std::get<SuperGroupId>(id));
      Require(group != scheduler_.super_conv_groups().end(), "compute order names unknown group");
      for (const SuperConvId member : group->second.members) {
        // The at() calls rely on SuperConvOrders having run, which ensures an order for each super
        // convolution of the code.
        for (const InstrId conv : solution_.super_conv_order.at(member)) queue(conv);
        for (const InstrId act : SuperConvs().at(member).acts) queue(act);
      }
    }
    for (const InstrId id : solution_.load_store_order) {
      Require(InCode(id), "load-store order names unknown instruction");
    }
  }

  // A follower passes its partial sum over its group to the next
  // convolution of its super convolution, so it is never the last one.
  void InterconnectFollowers() const {
    for (const InstrId id : solution_.interconnect_followers) {
      Require(InCode(id), "unknown interconnect follower");
      Require(solution_.interconnect_group_of.contains(id),
              "interconnect follower outside every interconnect group");
      const auto traits = scheduler_.comp_traits().find(id);
      Require(schedule::IsConv(code_(id)) && traits != scheduler_.comp_traits().end(),
              "interconnect follower is not a convolution");
      const auto& order = solution_.super_conv_order.at(traits->second.super_conv_id);
      // With the order a, b, c, both a and b may be followers, while c is refused as it has no
      // convolution to pass its sum to. The empty test guards back().
      Require(order.empty() || order.back() != id,
              "interconnect follower is the last convolution of its super convolution");
    }
  }

  // Groups of a kind, of convolutions, and members of a sharing group read
  // the one shared buffer.
  void InterconnectGroups() const {
    using instructions::InterconnectType;
    for (const auto& [group_id, group] : solution_.interconnect_groups) {
      Require(group.id == group_id, "interconnect group stored under another id");
      Require(group.type != InterconnectType::None, "interconnect group of no kind");
      for (const InstrId id : group.convs) {
        Require(InCode(id) && schedule::IsConv(code_(id)),
                "interconnect group member is not a convolution");
      }
      // Collects the distinct shared inputs: two convolutions reading the same weight buffer leave
      // one entry and pass, two different buffers leave two and fail. Other group types leave the
      // set empty.
      std::set<buffer::XBuf> shared;
      for (const InstrId id : group.convs) {
        const auto* conv = std::get_if<instructions::Convolution>(&code_(id));
        // IsConv also accepts depthwise convolutions, which are not Convolution records and so add
        // nothing to the set.
        if (conv == nullptr) continue;
        if (group.type == InterconnectType::SharedWeight) shared.insert(conv->weight_buf);
        if (group.type == InterconnectType::SharedData) shared.insert(conv->data_buf);
      }
      Require(shared.size() <= 1, "interconnect group sharing an input reads several");
    }
  }

  // The ledger is the caller's, so for a partition the buffers are tested against its own ledger
  // and not the scheduler's.
  void Instances(const BufferLedger& ledger) const {
    for (const auto& [buf, instances] : solution_.instances_of) {
      Require(ledger.traits.count(buf) != 0, "instances of unknown buffer");
      Require(!instances.empty(), "buffer without instances");
    }
  }

  // Every banked instance exists and sits in a bank of its memory.
  void Banks() const {
    for (const auto& [instance, bank] : solution_.bank_of) {
      const auto& [memory, index] = bank;
      const auto instances = solution_.instances_of.find(instance.id);
      // A bank entry names a buffer and one copy of it. Both must be listed in instances_of, so a
      // bank for copy 3 of a buffer holding copies 0 and 1 is refused.
      Require(instances != solution_.instances_of.end() &&
                  std::count(instances->second.begin(), instances->second.end(), instance.dup) != 0,
              "bank of unknown buffer instance");
      Require(memory == buffer::BufType(instance.id) && index >= 0 &&
                  index < BankCount(scheduler_.arch(), memory),
              "buffer instance in a bank it cannot use");
    }
  }

 private:
  const SuperConvTable& SuperConvs() const { return scheduler_.super_convs(); }
  bool InCode(InstrId id) const { return code_.contains(id); }

  // A piece holds whole super convolutions.
  bool SuperConvInCode(SuperConvId s) const {
    // Looking at the first convolution is enough because a piece does not split super
    // convolutions. One without convolutions counts as outside the code.
    const auto super_conv = SuperConvs().find(s);
    return super_conv != SuperConvs().end() && !super_conv->second.convs.empty() &&
           InCode(super_conv->second.convs.front());
  }

  bool UnitFits(const Unit& unit, Module kind) const {
    // Merges have just the unit with id 0, so this returns before the general range test.
    if (unit.type == Module::MERGE_SUB_TILES) return kind == unit.type && unit.id == 0;
    // A depthwise convolution runs on a convolution unit when there are no
    // depthwise units.
    const vyn::Arch& arch = scheduler_.arch();
    // With no depthwise units, a depthwise convolution must name a convolution unit, with an id
    // below the number of those. With at least one, it must name a depthwise unit and a
    // convolution unit is refused.
    const bool on_conv = kind == Module::DW_CONVOLUTION && arch.depthwise_conv_unit_count == 0;
    const Module expected = on_conv ? Module::CONVOLUTION : kind;
    return unit.type == expected && unit.id >= 0 && unit.id < CountOf(arch, expected);
  }

  const Scheduler& scheduler_;
  const Solution& solution_;
  const Scheduler::Code& code_;
};

}  // namespace

void Scheduler::SaveSolution(const Solution& solution, const std::string& checkpoint) const {
  SaveSolution(solution, name_, checkpoint);
}

// The stem keeps the files of different partitions apart. A checkpoint that save_solution does not
// cover is skipped silently, so callers can call this at every checkpoint.
void Scheduler::SaveSolution(const Solution& solution, const std::string& stem,
                             const std::string& checkpoint) const {
  RUVO_CHECK(!checkpoint.empty()) << "SaveSolution" << " called with empty checkpoint";
  const std::string configured = config_->save_solution;
  if (!checkpoint_hit(configured, checkpoint)) return;
  schedule::SaveSolution(solution, CheckpointPath(stem, checkpoint));
}

// The whole code's run checks against the scheduler's own ledger and draws later instance ids from
// the run's generator.
bool Scheduler::LoadSolution(Solution& solution, const std::string& checkpoint) {
  return LoadSolution(solution, name_, checkpoint, code_, run_.buffer_ledger, run_.instance_id_gen);
}

// Uses the partition's own code, ledger and generator, so a piece is checked against just what it
// holds.
bool Scheduler::LoadSolution(Partition& partition, const std::string& stem,
                             const std::string& checkpoint) {
  return LoadSolution(partition.solution(), stem, checkpoint, partition.code(),
                      partition.buffer_ledger(), partition.instance_id_gen());
}

bool Scheduler::LoadSolution(Solution& solution, const std::string& stem,
                             const std::string& checkpoint, const Code& code,
                             const BufferLedger& ledger, IdGen<BufInstance>& instances) {
  RUVO_CHECK(!checkpoint.empty()) << "LoadSolution" << " called with empty checkpoint";
  const std::string configured = config_->load_solution;
  if (!checkpoint_hit(configured, checkpoint)) return false;
  const std::string path = CheckpointPath(stem, checkpoint);
  // The overload with an error code does not throw; a failed lookup counts as no file and the
  // caller keeps its solution.
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return false;
  // Loading into a local keeps the caller's solution intact if reading or checking throws.
  Solution loaded = schedule::LoadSolution(path);
  CheckLoaded(loaded, path, code, ledger);

  // New instances and groups must not reuse the stored ids.
  BufInstance::Id largest_instance = 0;
  // Copies 0 and 3 of one buffer and 7 of another make the generator skip past 7. Without
  // instances the maximum stays 0.
  for (const auto& [buf, instances_of] : loaded.instances_of) {
    for (const BufInstance::Id dup : instances_of) {
      largest_instance = std::max(largest_instance, dup);
    }
  }
  instances.SkipPast(largest_instance);
  // The loaded solution takes over the generator already in use, which has to happen before
  // solution is overwritten below. The groups are ordered by id, so the last key is the largest
  // stored one; a null generator is left alone.
  loaded.interconnect_group_id_gen = solution.interconnect_group_id_gen;
  if (loaded.interconnect_group_id_gen != nullptr && !loaded.interconnect_groups.empty()) {
    loaded.interconnect_group_id_gen->SkipPast(loaded.interconnect_groups.rbegin()->first);
  }
  // Not stored: a piece's border buffers stay where its neighbours expect them.
  loaded.fixed_bank_assignment = solution.fixed_bank_assignment;
  solution = std::move(loaded);
  return true;
}

void Scheduler::CheckLoaded(const Solution& solution, const std::string& path, const Code& code,
                            const BufferLedger& ledger) const {
  // Anything derived from std::exception becomes a std::runtime_error, including the
  // std::out_of_range that a failed at() raises.
  try {
    const LoadedSolutionCheck check(*this, solution, code);
    // The order matters: later steps use at() on entries that earlier ones have established, and a
    // different order would report a lookup failure in place of the broken rule.
    check.Units();
    check.SuperConvOrders();
    check.ComputeOrder();
    check.InterconnectFollowers();
    check.InterconnectGroups();
    check.Instances(ledger);
    check.Banks();
    solution.CheckInterconnectGroups(1);
  } catch (const std::exception& fault) {
    // Ledger and solution lookups of missing entries land here too.
    throw std::runtime_error("Checkpoint file '" + path + "' does not fit " + name_ + ": " +
                             fault.what());
  }
}

// Starts from non_conv_unit_of alone and walks the code in order, so the units drawn depend on
// that order and on the state of the random source. Calling it again can give different units and
// moves the source on.
std::map<InstrId, Unit> Scheduler::UnitMapping(const Solution& solution, const Code& code) {
  std::map<InstrId, Unit> units(solution.non_conv_unit_of.begin(), solution.non_conv_unit_of.end());
  for (const InstrId id : code) {
    if (units.count(id) != 0) continue;
    const auto& instruction = code(id);
    if (IsMerge(instruction)) {
      units[id] = Unit{Module::MERGE_SUB_TILES, 0};
      continue;
    }
    const Module type = instructions::ModuleType(instruction);
    // A convolution has to be placed before this point. One whose unit is known only through
    // super_conv_unit_of fails here, as that table is not read.
    RUVO_CHECK(type != Module::CONVOLUTION && type != Module::DW_CONVOLUTION);
    units[id] = run_.random.DrawUnit(type);
  }
  return units;
}

}  // namespace ruvo::compile::schedule

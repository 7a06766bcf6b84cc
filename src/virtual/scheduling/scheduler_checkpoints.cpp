#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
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

void Require(bool holds, const std::string& what) {
  if (!holds) throw std::runtime_error(what);
}

}  // namespace

void Scheduler::SaveSolution(const Solution& solution, const std::string& checkpoint) const {
  SaveSolution(solution, name_, checkpoint);
}

void Scheduler::SaveSolution(const Solution& solution, const std::string& stem,
                             const std::string& checkpoint) const {
  RUVO_CHECK(!checkpoint.empty()) << "SaveSolution"
                                  << " called with empty checkpoint";
  const std::string configured = config_->save_solution;
  if (!checkpoint_hit(configured, checkpoint)) return;
  schedule::SaveSolution(solution, CheckpointPath(stem, checkpoint));
}

bool Scheduler::LoadSolution(Solution& solution, const std::string& checkpoint) {
  return LoadSolution(solution, name_, checkpoint, code_, buffer_ledger_, instance_id_gen_);
}

bool Scheduler::LoadSolution(Partition& partition, const std::string& stem,
                             const std::string& checkpoint) {
  return LoadSolution(partition.solution(), stem, checkpoint, partition.code(),
                      partition.buffer_ledger(), partition.instance_id_gen());
}

bool Scheduler::LoadSolution(Solution& solution, const std::string& stem,
                             const std::string& checkpoint, const Code& code,
                             const BufferLedger& ledger, IdGen<BufInstance>& instances) {
  RUVO_CHECK(!checkpoint.empty()) << "LoadSolution"
                                  << " called with empty checkpoint";
  const std::string configured = config_->load_solution;
  if (!checkpoint_hit(configured, checkpoint)) return false;
  const std::string path = CheckpointPath(stem, checkpoint);
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return false;
  Solution loaded = schedule::LoadSolution(path);
  CheckLoaded(loaded, path, code, ledger);

  // New instances and groups must not reuse the stored ids.
  BufInstance::Id largest_instance = 0;
  for (const auto& [buf, instances_of] : loaded.instances_of) {
    for (const BufInstance::Id dup : instances_of) {
      largest_instance = std::max(largest_instance, dup);
    }
  }
  instances.SkipPast(largest_instance);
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
  const auto in_code = [&code](InstrId id) { return code.contains(id); };
  // A piece holds whole super convolutions.
  const auto super_conv_in_code = [&](SuperConvId s) {
    const auto super_conv = super_conv_.find(s);
    return super_conv != super_conv_.end() && !super_conv->second.convs.empty() &&
           in_code(super_conv->second.convs.front());
  };
  const size_t super_convs_in_code = static_cast<size_t>(std::count_if(
      super_conv_.begin(), super_conv_.end(),
      [&](const auto& entry) { return super_conv_in_code(entry.first); }));
  const auto unit_fits = [this](const Unit& unit, Module kind) {
    if (unit.type == Module::MERGE_SUB_TILES) return kind == unit.type && unit.id == 0;
    // A depthwise convolution runs on a convolution unit when there are no
    // depthwise units.
    const bool on_conv = kind == Module::DW_CONVOLUTION && arch_->depthwise_conv_unit_count == 0;
    const Module expected = on_conv ? Module::CONVOLUTION : kind;
    return unit.type == expected && unit.id >= 0 && unit.id < CountOf(*arch_, expected);
  };
  try {
    for (const auto& [id, unit] : solution.non_conv_unit_of) {
      Require(in_code(id), "unit of unknown instruction " + instructions::to_string(id));
      Require(unit_fits(unit, instructions::ModuleType(code(id))),
              "instruction " + instructions::to_string(id) + " on a unit it cannot run on");
    }
    for (const auto& [s, unit] : solution.super_conv_unit_of) {
      Require(super_conv_in_code(s), "unit of unknown super convolution");
      Require(unit_fits(unit, super_conv_.at(s).kind),
              "super convolution on a unit it cannot run on");
    }
    Require(solution.super_conv_order.size() == super_convs_in_code,
            "super-convolution orders do not match the super convolutions");
    for (const auto& [s, order] : solution.super_conv_order) {
      Require(super_conv_in_code(s), "order of unknown super convolution");
      const auto super_conv = super_conv_.find(s);
      Require(std::is_permutation(order.begin(), order.end(), super_conv->second.convs.begin(),
                                  super_conv->second.convs.end()),
              "super-convolution order is not one of its convolutions");
    }
    for (const auto& [s, count] : solution.spread_super_convs) {
      Require(super_conv_in_code(s) && count >= 1, "unknown or empty spread");
    }
    // The replay queues every instruction once: loads by their kind, the
    // rest where the compute order names them or their group.
    std::set<InstrId> queued;
    const auto queue = [&queued](InstrId id) {
      Require(queued.insert(id).second,
              "compute order queues instruction " + instructions::to_string(id) + " twice");
    };
    for (const InstrId id : code) {
      const Module kind = instructions::ModuleType(code(id));
      if (kind == Module::LOAD_TILE || kind == Module::LOAD_WEIGHT) queued.insert(id);
    }
    for (const AnyId& id : solution.compute_order) {
      if (const auto* instr = std::get_if<InstrId>(&id)) {
        Require(in_code(*instr), "compute order names unknown instruction");
        if (instructions::ModuleType(code(*instr)) != Module::STORE_TILE) queue(*instr);
        continue;
      }
      const auto group = super_conv_groups_.find(std::get<SuperGroupId>(id));
      Require(group != super_conv_groups_.end(), "compute order names unknown group");
      for (const SuperConvId member : group->second.members) {
        for (const InstrId conv : solution.super_conv_order.at(member)) queue(conv);
        for (const InstrId act : super_conv_.at(member).acts) queue(act);
      }
    }
    for (const InstrId id : solution.load_store_order) {
      Require(in_code(id), "load-store order names unknown instruction");
    }
    // A follower passes its partial sum over its group to the next
    // convolution of its super convolution, so it is never the last one.
    for (const InstrId id : solution.interconnect_followers) {
      Require(in_code(id), "unknown interconnect follower");
      Require(solution.interconnect_group_of.contains(id),
              "interconnect follower outside every interconnect group");
      const auto traits = comp_traits_.find(id);
      Require(schedule::IsConv(code(id)) && traits != comp_traits_.end(),
              "interconnect follower is not a convolution");
      const auto& order = solution.super_conv_order.at(traits->second.super_conv_id);
      Require(order.empty() || order.back() != id,
              "interconnect follower is the last convolution of its super convolution");
    }
    using instructions::InterconnectType;
    for (const auto& [group_id, group] : solution.interconnect_groups) {
      Require(group.id == group_id, "interconnect group stored under another id");
      Require(group.type != InterconnectType::None, "interconnect group of no kind");
      for (const InstrId id : group.convs) {
        Require(in_code(id) && schedule::IsConv(code(id)),
                "interconnect group member is not a convolution");
      }
      // Members of a sharing group read the one shared buffer.
      std::set<buffer::XBuf> shared;
      for (const InstrId id : group.convs) {
        const auto* conv = std::get_if<instructions::Convolution>(&code(id));
        if (conv == nullptr) continue;
        if (group.type == InterconnectType::SharedWeight) shared.insert(conv->weight_buf);
        if (group.type == InterconnectType::SharedData) shared.insert(conv->data_buf);
      }
      Require(shared.size() <= 1, "interconnect group sharing an input reads several");
    }
    for (const auto& [buf, instances] : solution.instances_of) {
      Require(ledger.traits.count(buf) != 0, "instances of unknown buffer");
      Require(!instances.empty(), "buffer without instances");
    }
    const auto banks_of = [this](Memory memory) -> int32_t {
      switch (memory) {
        case Memory::DATA_M:
          return arch_->data_mem_banks;
        case Memory::WEIGHT_M:
          return arch_->weight_mem_banks;
        case Memory::ACC_M:
          return arch_->acc_mem_banks_per_conv;
        case Memory::DDR_DATA_M:
          break;
      }
      return 0;
    };
    for (const auto& [instance, bank] : solution.bank_of) {
      const auto& [memory, index] = bank;
      const auto instances = solution.instances_of.find(instance.id);
      Require(instances != solution.instances_of.end() &&
                  std::count(instances->second.begin(), instances->second.end(), instance.dup) != 0,
              "bank of unknown buffer instance");
      Require(memory == buffer::BufType(instance.id) && index >= 0 && index < banks_of(memory),
              "buffer instance in a bank it cannot use");
    }
    solution.CheckInterconnectGroups(1);
  } catch (const std::exception& fault) {
    // Ledger and solution lookups of missing entries land here too.
    throw std::runtime_error("Checkpoint file '" + path + "' does not fit " + name_ + ": " +
                             fault.what());
  }
}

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
    RUVO_CHECK(type != Module::CONVOLUTION && type != Module::DW_CONVOLUTION);
    units[id] = random_.DrawUnit(type);
  }
  return units;
}

}  // namespace ruvo::compile::schedule

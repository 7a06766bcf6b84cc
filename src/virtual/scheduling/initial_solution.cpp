/*
 * Builds a starting solution and expands a grouped solution into single instructions.
 * InitialSolution spreads plain instructions over units in turn, puts each group of super
 * convolutions on one unit, and gives each root buffer one instance, with banks dealt at random
 * and then overwritten where the ledger's graphs demand distinct ones. Acts get no unit there;
 * FlattenSolution derives it from the unit of their super convolution while it replaces each group
 * in compute_order by its convolutions and acts.
 */
#include <algorithm>
#include <map>
#include <variant>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/scheduling/assign_banks.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

// Instance 0 of every buffer, round-robin over the banks in shuffled order.
void DealBanks(std::vector<buffer::XBuf> buffers, Memory memory, int32_t banks, Random& random,
               Solution& solution) {
  // With 4 banks, six buffers get 0, 1, 2, 3, 0, 1 in the shuffled order. The vector is taken by
  // value, so the caller's order survives the shuffle.
  Shuffle(buffers, random.engine());
  for (size_t i = 0; i < buffers.size(); ++i) {
    solution.bank_of[BufInstance{buffers[i], 0}] =
        Bank{memory, static_cast<int32_t>(i % static_cast<size_t>(banks))};
  }
}

void ColourBanks(const std::map<buffer::XBuf, std::set<buffer::XBuf>>& graph, Memory memory,
                 int32_t banks, Solution& solution) {
  for (const auto& [buf, bank] : AssignBanks(graph, banks, {})) {
    solution.bank_of[BufInstance{buf, 0}] = Bank{memory, bank};
  }
}

}  // namespace

Solution Scheduler::InitialSolution() {
  Solution solution;

  std::map<Module, int32_t> next_unit;
  for (const InstrId id : code_) {
    const auto& instruction = code_(id);
    if (schedule::IsConv(instruction) || schedule::IsAct(instruction) || IsMerge(instruction)) {
      continue;
    }
    const Module type = instructions::ModuleType(instruction);
    // One counter per module kind: with two units of a kind, its instructions get 0, 1, 0 and so
    // on in code order.
    int32_t& k = next_unit[type];
    solution.non_conv_unit_of[id] = Unit{type, k};
    k = (k + 1) % CountOf(*arch_, type);
  }

  const bool any_mode = config_->shared_data_mode || config_->shared_weight_mode ||
                        config_->wide_input_mode || config_->wide_kernel_mode;
  std::map<Unit, int32_t> groups_on;
  for (const SuperGroupId g : GroupIds()) {
    const SuperConvGroup& group = super_conv_groups_.at(g);
    const Module type = group.kind;
    RUVO_CHECK(type == Module::CONVOLUTION || type == Module::DW_CONVOLUTION);
    std::vector<Unit> candidates = AssignableConvUnits(*arch_, type);
    // All members share one unit, so the member with the fewest convolutions caps the group's
    // capacity on it.
    size_t fewest_convs = super_conv_.at(group.members.front()).convs.size();
    for (const SuperConvId s : group.members) {
      fewest_convs = std::min(fewest_convs, super_conv_.at(s).convs.size());
    }
    // With a chain length of 4, unit 6 has spread 6 % 4 + 1 = 3; a group whose smallest member has
    // 2 convolutions gets capacity 2 there. With no mode on, the capacity is equal for all units
    // and only the group count decides.
    const auto capacity = [&](const Unit& unit) {
      const size_t spread =
          any_mode ? static_cast<size_t>(unit.id % arch_->reduction_chain_length) + 1 : 1;
      return std::min(fewest_convs, spread);
    };
    // The larger capacity, then the fewer groups, ranks higher. Ties go as
    // libstdc++'s make_heap leaves them, which the schedules depend on.
    const auto ranks_below = [&](const Unit& a, const Unit& b) {
      const size_t ca = capacity(a);
      const size_t cb = capacity(b);
      if (ca != cb) return ca < cb;
      return groups_on[a] > groups_on[b];
    };
    // Rebuilt for each group because every placement changes groups_on; only the front is used.
    std::make_heap(candidates.begin(), candidates.end(), ranks_below);
    const Unit chosen = candidates.front();
    for (const SuperConvId s : group.members) solution.super_conv_unit_of[s] = chosen;
    ++groups_on[chosen];
  }

  std::vector<buffer::XBuf> data;
  std::vector<buffer::XBuf> weights;
  for (const buffer::XBuf& buf : run_.buffer_ledger.roots) {
    if (std::holds_alternative<buffer::Buffer<buffer::DATA>>(buf)) data.push_back(buf);
    if (std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(buf)) weights.push_back(buf);
    solution.instances_of[buf] = {0};
  }
  // Data is dealt before weights from the same random engine, so swapping these calls could change
  // both deals for one seed.
  DealBanks(data, Memory::DATA_M, arch_->data_mem_banks, run_.random, solution);
  DealBanks(weights, Memory::WEIGHT_M, arch_->weight_mem_banks, run_.random, solution);
  // Buffers that must not share a bank get the colouring's bank instead.
  ColourBanks(run_.buffer_ledger.adjacent_data_buffers, Memory::DATA_M, arch_->data_mem_banks,
              solution);
  // Colouring has to follow the dealing, whose entries it overwrites; buffers the colouring does
  // not return keep their dealt bank.
  ColourBanks(run_.buffer_ledger.parallel_weight_buffers, Memory::WEIGHT_M, arch_->weight_mem_banks,
              solution);

  solution.compute_order = SortedComputeIds(false);
  for (const auto& [s, super_conv] : super_conv_) solution.super_conv_order[s] = super_conv.convs;
  return solution;
}

Solution Scheduler::FlattenSolution(Solution solution) const {
  const std::vector<AnyId> grouped = std::move(solution.compute_order);
  // A moved-from vector has unspecified contents, so it is emptied before it is refilled.
  solution.compute_order.clear();
  for (const AnyId& id : grouped) {
    if (std::holds_alternative<InstrId>(id)) {
      solution.compute_order.push_back(id);
      continue;
    }
    RUVO_CHECK(std::holds_alternative<SuperGroupId>(id));
    for (const SuperConvId s : super_conv_groups_.at(std::get<SuperGroupId>(id)).members) {
      const Unit unit = solution.super_conv_unit_of.at(s);
      // super_conv_order decides the sequence of the convolutions; the acts come after the last of
      // them because they wait for the whole super convolution.
      for (const InstrId conv : solution.super_conv_order.at(s)) {
        solution.compute_order.push_back(conv);
        solution.non_conv_unit_of[conv] = unit;
      }
      const SuperConv& super_conv = super_conv_.at(s);
      // Neighbouring convolution units share an act unit: if CountPerAct is 4, unit 6 maps to act
      // unit 6 / 4 = 1.
      const Unit act_unit{Module::ACT, unit.id / CountPerAct(*arch_, super_conv.kind)};
      for (const InstrId act : super_conv.acts) {
        solution.compute_order.push_back(act);
        solution.non_conv_unit_of[act] = act_unit;
      }
    }
  }
  return solution;
}

}  // namespace ruvo::compile::schedule

#pragma once
// The ranks of the first list schedule: instructions with the longest
// weighted path to the end of the code come first, the members of one super
// convolution stay together, and a batch window waits for the final stores
// of the window before it. Also gives the list scheduler a topological
// order of the same graph. One sorter per first schedule; it reads the
// scheduler's tables only while it is built.

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"

namespace ruvo::compile::schedule {

class Scheduler;

class PrioritySorter {
 public:
  using InstrId = instructions::InstrId;

  // Both orders are complete on return. Throws std::out_of_range for a
  // compute instruction without super convolution, an instruction without
  // latency, or a batch window whose previous window holds a batch without
  // final store; boost::not_a_dag when the added edges close a cycle.
  explicit PrioritySorter(const Scheduler& scheduler);

  // Gives the weight loads and the tile loads, in the order of the lists,
  // the slots that loads of their module hold in the priority order. A
  // module without list throws std::out_of_range, and so does a list
  // shorter than its module's slots; entries beyond them are ignored.
  void ChangeLoadsPriority(const std::map<Module, std::vector<InstrId>>& loads);

  // Every instruction once, highest priority first.
  const std::vector<InstrId>& priority_order() const { return priority_order_; }
  // Every instruction once, each before all it leads to.
  const std::vector<InstrId>& topological_order() const { return topological_order_; }
  // The weighted length of the longest path from the instruction to the
  // end, itself included; std::out_of_range for an id the code lacks.
  uint64_t level(InstrId id) const { return levels_.at(id); }

 private:
  const Scheduler& scheduler_;
  std::vector<InstrId> priority_order_;
  std::vector<InstrId> topological_order_;
  std::unordered_map<InstrId, uint64_t> levels_;
};

}  // namespace ruvo::compile::schedule

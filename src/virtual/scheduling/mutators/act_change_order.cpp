/*
 * Builds one new solution per Init by moving a single instruction forward in the compute order.
 * Init collects the act-unit instructions that may move and keeps a copy of the solution. Next
 * consumes that copy, picks an instruction, searches back for its nearest dependency and reinserts
 * it somewhere in between. It returns nothing when there is no place to move to.
 */
#include "virtual/scheduling/mutators/act_change_order.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <variant>

#include "ir/internal_check.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

const InstrId* InstrAt(const std::vector<AnyId>& order, size_t i) {
  return std::get_if<InstrId>(&order[i]);
}

}  // namespace

ActChangeOrder::ActChangeOrder(Partition& partition)
    : SolutionMutator(partition), act_graph_(partition.list_scheduler().ActDependencyGraph()) {}

void ActChangeOrder::Init(const Solution& solution) {
  acts_.clear();
  const auto& code = partition_->code();
  for (const InstrId id : code) {
    if (instructions::ModuleType(code(id)) == Module::ACT && !IsAct(code(id))) acts_.push_back(id);
  }
  // Cleared first, so that without movable instructions Next finds nothing instead of the solution
  // of an earlier Init.
  pending_solution_.reset();
  if (!acts_.empty()) pending_solution_ = solution;
}

std::optional<Solution> ActChangeOrder::Next() {
  if (!pending_solution_) return std::nullopt;
  Solution candidate = std::move(*pending_solution_);
  pending_solution_.reset();

  Random& random = partition_->random();
  const std::vector<InstrId> waiting =
      candidate.waiting_instructions.MostWaiting(partition_->code(), acts_);
  const InstrId act = waiting.at(GeometricIndex(random, static_cast<int32_t>(waiting.size())));

  auto& order = candidate.compute_order;
  const size_t pos =
      static_cast<size_t>(std::find(order.begin(), order.end(), AnyId(act)) - order.begin());
  RUVO_CHECK(pos != order.size()) << "act_pos != order.size()";

  // Both sources bind: the act graph and the partition's precedence table, where an instruction
  // without an entry is an error.
  std::set<InstrId> deps = act_graph_.DependenciesOf(act);
  const auto precedence = partition_->precedence().find(act);
  if (precedence == partition_->precedence().end()) throw std::out_of_range("_Map_base::at");
  deps.insert(precedence->second.begin(), precedence->second.end());

  // Walks back to the closest dependency at d. Entries that hold no instruction are passed over,
  // and reaching the front without a dependency gives no candidate.
  size_t d = pos;
  while (d > 0) {
    --d;
    const InstrId* id = InstrAt(order, d);
    if (id != nullptr && deps.count(*id) != 0) break;
    if (d == 0) return std::nullopt;
  }
  if (d == pos) return std::nullopt;
  const size_t first = d + 1;
  if (first == pos) return std::nullopt;
  // With the dependency at 3 and the act at 7, first is 4 and the draw is over 3 places, 4 to 6.
  size_t t = first + static_cast<size_t>(GeometricIndex(random, static_cast<int32_t>(pos - first)));

  // Never inside the run of one super convolution's convolutions and acts.
  const auto super_conv_at = [&](size_t i) -> SuperConvId {
    const InstrId* id = InstrAt(order, i);
    return id != nullptr && IsConvOrAct(*partition_, *id) ? SuperConvOf(*partition_, *id) : 0;
  };
  // Inside a run, t goes back to the run's first entry, so the act lands in front of it. If the
  // run reaches back to the dependency itself, no such place exists.
  if (const SuperConvId s = super_conv_at(t); s != 0) {
    while (super_conv_at(t - 1) == s) {
      if (t - 1 == d) return std::nullopt;
      --t;
    }
  }

  // Since t lies before pos, erasing first leaves the index t valid.
  order.erase(order.begin() + static_cast<ptrdiff_t>(pos));
  order.insert(order.begin() + static_cast<ptrdiff_t>(t), AnyId(act));
  return candidate;
}

}  // namespace ruvo::compile::schedule

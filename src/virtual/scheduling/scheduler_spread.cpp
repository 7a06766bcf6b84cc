// The spreading phase of the wide modes: every super convolution goes over
// as many neighbouring units as its place allows; one on an even unit moves
// to an idle odd unit, where it can spread further, as long as one can; then
// spreads grow in passes while the makespan does not.

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/icl/interval_map.hpp>
#include <glog/logging.h>

#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_count.h"
#include "virtual/scheduling/wide_spread_count.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

// Per unit and cycle the super convolutions running there, with the marker
// 0 everywhere: a range holding the marker alone is idle.
using Occupancy = boost::icl::interval_map<int64_t, std::set<SuperConvId>>;
using Cycles = Occupancy::interval_type;

void SpreadAllUnspread(Scheduler& scheduler, Solution& solution) {
  std::vector<SuperConvId> unspread;
  for (const auto& [sc, convs] : solution.super_conv_order) {
    const bool grouped = std::any_of(convs.begin(), convs.end(), [&](InstrId id) {
      return solution.interconnect_group_of.contains(id);
    });
    if (!grouped) unspread.push_back(sc);
  }
  for (const SuperConvId sc : unspread) {
    const int32_t unit = solution.super_conv_unit_of.at(sc).id;
    const auto convs = static_cast<int32_t>(solution.super_conv_order.at(sc).size());
    const bool success = solution.Spread(
        sc, WideSpreadCount(convs, unit, scheduler.arch(), scheduler.config()), scheduler.code(),
        scheduler.buffer_ledger(), scheduler.arch(), scheduler.config(), scheduler.random(), false);
    CHECK(success);
  }
}

// Moves one super convolution that runs on an even unit while an odd unit
// of its kind is idle throughout, and would spread wider there; false when
// there is none.
bool MoveToIdleOddUnit(Scheduler& scheduler, Partition& partition) {
  Solution& solution = partition.solution();
  const int64_t end = partition.EstimatedTime();
  std::map<Unit, Occupancy> table;
  for (const Module kind : {Module::CONVOLUTION, Module::DW_CONVOLUTION}) {
    for (int32_t i = 0; i < CountOf(scheduler.arch(), kind); ++i) {
      table[Unit{kind, i}] += std::make_pair(Cycles::closed(0, end - 1), std::set<SuperConvId>{0});
    }
  }
  for (const auto& [sc, convs] : solution.super_conv_order) {
    const Span span = InstructionsSpan(partition, convs);
    table.at(solution.super_conv_unit_of.at(sc)) +=
        std::make_pair(Cycles::closed(span.start, span.end), std::set<SuperConvId>{sc});
  }

  std::vector<Unit> units;
  for (const auto& entry : table) units.push_back(entry.first);
  Shuffle(units, scheduler.random().engine());
  for (const Unit& idle_unit : units) {
    if (idle_unit.id % 2 == 0) continue;
    for (const auto& [idle, marker] : table.at(idle_unit)) {
      if (marker.size() != 1) continue;
      for (const Unit& busy_unit : units) {
        // A convolution never moves onto a depthwise unit or back.
        if (busy_unit.id % 2 != 0 || busy_unit.type != idle_unit.type) continue;
        const Occupancy& busy = table.at(busy_unit);
        const auto [first, last] = busy.equal_range(idle);
        for (auto it = first; it != last; ++it) {
          const auto& [cycles, running] = *it;
          if (running.size() == 1 || !boost::icl::contains(idle, cycles)) continue;
          if (running.size() > 2) throw std::logic_error("Overlapping spans for same conv unit");
          const SuperConvId sc = *std::next(running.begin());
          const auto convs = static_cast<int32_t>(scheduler.super_convs().at(sc).convs.size());
          if (convs == 1 || !SuperConvOkToMutate(partition, solution, sc, false) ||
              !solution.Groupable(sc, partition.code(), partition.config())) {
            continue;
          }
          const int32_t count =
              WideSpreadCount(convs, idle_unit.id, scheduler.arch(), scheduler.config());
          if (count <= 1 || count <= SuperConvCrtSpread(solution, sc)) continue;
          MoveSuperConv(partition, solution, sc, idle_unit, 1, false);
          return true;
        }
      }
    }
  }
  return false;
}

// What moving and spreading super convolutions change: units, spreads and
// interconnect groups.
bool SameSpreads(const Solution& a, const Solution& b) {
  const auto same_groups = [](const auto& x, const auto& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& p, const auto& q) {
      return p.first == q.first && p.second.type == q.second.type && p.second.convs == q.second.convs;
    });
  };
  return a.super_conv_unit_of == b.super_conv_unit_of && a.non_conv_unit_of == b.non_conv_unit_of &&
         a.spread_super_convs == b.spread_super_convs && a.interconnect_followers == b.interconnect_followers &&
         a.interconnect_group_of == b.interconnect_group_of &&
         same_groups(a.interconnect_groups, b.interconnect_groups) &&
         a.interconnect_groups_of_buffer == b.interconnect_groups_of_buffer;
}

// Passes of the best spread choices of the last replay, kept while the
// makespan does not grow and the moves change something. A choice can spread
// a super convolution short of its size and come back in every pass, so a
// run of passes at one makespan longer than the number of super convolutions
// ends too.
void ExtendSpreads(Partition& partition) {
  const size_t patience = partition.solution().super_conv_order.size() + 1;
  size_t equal_passes = 0;
  while (true) {
    partition.Schedule(partition.solution(), true);
    const std::vector<SpreadChoice> choices = ExtendSpreadChoices(partition, true);
    const int64_t before = partition.Evaluate();
    const Solution kept = partition.solution();
    for (const SpreadChoice& choice : choices) {
      MoveSuperConv(partition, partition.solution(), choice.sc,
                    Unit{Module::CONVOLUTION, choice.unit_index}, choice.chain_position, false);
    }
    // Moves that changed nothing give the same schedule and so the same
    // choices: every later pass would repeat this one.
    if (SameSpreads(partition.solution(), kept)) return;
    partition.Schedule(partition.solution(), true);
    const int64_t after = partition.Evaluate();
    if (after > before) {
      partition.solution() = kept;
      return;
    }
    if (choices.empty()) return;
    equal_passes = after == before ? equal_passes + 1 : 0;
    if (equal_passes >= patience) return;
  }
}

}  // namespace

Solution Scheduler::SpreadSuperConvs(Partition& partition) {
  DumpSchedule(partition, "before_spread");
  do {
    SpreadAllUnspread(*this, partition.solution());
    partition.Schedule(partition.solution(), true);
  } while (MoveToIdleOddUnit(*this, partition));
  DumpSchedule(partition, "before_ext_spread");
  ExtendSpreads(partition);
  partition.solution().CheckInterconnectGroups(1);
  return partition.solution();
}

}  // namespace ruvo::compile::schedule

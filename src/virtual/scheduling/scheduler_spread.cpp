// The spreading phase of the wide modes: every super convolution goes over
// as many neighbouring units as its place allows; one on an even unit moves
// to an idle odd unit, where it can spread further, as long as one can; then
// spreads grow in passes while the makespan does not.

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ir/internal_check.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/unit_count.h"
#include "virtual/scheduling/wide_spread_count.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

// A maximal run of cycles on one unit where the same super convolutions run,
// with the marker 0 throughout the schedule: a stretch holding the marker
// alone is idle. Touching runs of equal sets are one stretch.
struct Stretch {
  int64_t first;
  int64_t last;
  std::vector<SuperConvId> running;  // ascending
};

struct Occupation {
  int64_t first;
  int64_t last;
  SuperConvId sc;
};

// The stretches of one unit's occupations in cycle order; cycles that nothing
// occupies have no stretch.
std::vector<Stretch> StretchesOf(std::vector<Occupation> occupations) {
  struct Edge {
    int64_t cycle;
    bool opens;
    SuperConvId sc;
  };
  std::vector<Edge> edges;
  edges.reserve(2 * occupations.size());
  for (const Occupation& o : occupations) {
    edges.push_back({o.first, true, o.sc});
    edges.push_back({o.last + 1, false, o.sc});
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.cycle < b.cycle; });
  std::map<SuperConvId, int> open;
  std::vector<Stretch> stretches;
  for (size_t i = 0; i < edges.size();) {
    const int64_t cycle = edges[i].cycle;
    for (; i < edges.size() && edges[i].cycle == cycle; ++i) {
      if (edges[i].opens) {
        ++open[edges[i].sc];
      } else if (--open[edges[i].sc] == 0) {
        open.erase(edges[i].sc);
      }
    }
    if (open.empty() || i == edges.size()) continue;
    std::vector<SuperConvId> running;
    running.reserve(open.size());
    for (const auto& entry : open) running.push_back(entry.first);
    const int64_t last = edges[i].cycle - 1;
    if (!stretches.empty() && stretches.back().last + 1 == cycle && stretches.back().running == running) {
      stretches.back().last = last;
    } else {
      stretches.push_back({cycle, last, std::move(running)});
    }
  }
  return stretches;
}

// Per conv and depthwise unit, the stretches of the super convolutions placed
// there over the partition's schedule.
std::map<Unit, std::vector<Stretch>> UnitStretches(const Scheduler& scheduler, const Partition& partition) {
  const Solution& solution = partition.solution();
  const int64_t end = partition.EstimatedTime();
  std::map<Unit, std::vector<Occupation>> occupations;
  for (const Module kind : {Module::CONVOLUTION, Module::DW_CONVOLUTION}) {
    for (int32_t i = 0; i < CountOf(scheduler.arch(), kind); ++i) {
      occupations[Unit{kind, i}].push_back({0, end - 1, SuperConvId{0}});
    }
  }
  for (const auto& [sc, convs] : solution.super_conv_order) {
    const Span span = InstructionsSpan(partition, convs);
    occupations.at(solution.super_conv_unit_of.at(sc)).push_back({span.start, span.end, sc});
  }
  std::map<Unit, std::vector<Stretch>> stretches;
  for (auto& [unit, list] : occupations) stretches.emplace(unit, StretchesOf(std::move(list)));
  return stretches;
}

void SpreadAllUnspread(Scheduler& scheduler, Scheduler::RunState& run, Solution& solution) {
  // The grouped instructions ascending, searched instead of the map.
  std::vector<InstrId> grouped_ids;
  grouped_ids.reserve(solution.interconnect_group_of.size());
  for (const auto& entry : solution.interconnect_group_of) grouped_ids.push_back(entry.first);
  std::vector<SuperConvId> unspread;
  for (const auto& [sc, convs] : solution.super_conv_order) {
    const bool grouped = std::any_of(convs.begin(), convs.end(), [&](InstrId id) {
      return std::binary_search(grouped_ids.begin(), grouped_ids.end(), id);
    });
    if (!grouped) unspread.push_back(sc);
  }
  for (const SuperConvId sc : unspread) {
    const int32_t unit = solution.super_conv_unit_of.at(sc).id;
    const auto convs = static_cast<int32_t>(solution.super_conv_order.at(sc).size());
    const bool success = solution.Spread(
        sc, WideSpreadCount(convs, unit, scheduler.arch(), scheduler.config()), scheduler.code(),
        run.buffer_ledger, scheduler.arch(), scheduler.config(), run.random, false);
    RUVO_CHECK(success);
  }
}

// Moves one super convolution that runs on an even unit while an odd unit
// of its kind is idle throughout, and would spread wider there; false when
// there is none.
bool MoveToIdleOddUnit(Scheduler& scheduler, Random& random, Partition& partition) {
  Solution& solution = partition.solution();
  const std::map<Unit, std::vector<Stretch>> table = UnitStretches(scheduler, partition);

  std::vector<Unit> units;
  for (const auto& entry : table) units.push_back(entry.first);
  Shuffle(units, random.engine());
  for (const Unit& idle_unit : units) {
    if (idle_unit.id % 2 == 0) continue;
    for (const Stretch& idle : table.at(idle_unit)) {
      if (idle.running.size() != 1) continue;
      for (const Unit& busy_unit : units) {
        // A convolution never moves onto a depthwise unit or back.
        if (busy_unit.id % 2 != 0 || busy_unit.type != idle_unit.type) continue;
        const std::vector<Stretch>& busy = table.at(busy_unit);
        auto it = std::lower_bound(busy.begin(), busy.end(), idle.first,
                                   [](const Stretch& s, int64_t cycle) { return s.first < cycle; });
        for (; it != busy.end() && it->last <= idle.last; ++it) {
          if (it->running.size() == 1) continue;
          if (it->running.size() > 2) throw std::logic_error("Overlapping spans for same conv unit");
          const SuperConvId sc = it->running[1];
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
// ends too. The partition's last replay is of its current solution on entry
// and after every pass that goes on: a replay depends on the solution alone,
// so each pass replays only what its moves made.
void ExtendSpreads(Partition& partition) {
  const size_t patience = partition.solution().super_conv_order.size() + 1;
  size_t equal_passes = 0;
  while (true) {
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
    SpreadAllUnspread(*this, run_, partition.solution());
    partition.Schedule(partition.solution(), true);
  } while (MoveToIdleOddUnit(*this, run_.random, partition));
  DumpSchedule(partition, "before_ext_spread");
  ExtendSpreads(partition);
  partition.solution().CheckInterconnectGroups(1);
  return partition.solution();
}

}  // namespace ruvo::compile::schedule

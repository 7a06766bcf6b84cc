/*
 * Holds the steps from which mutators build a changed solution: the partition supplies code,
 * spans, architecture and random draws, and the solution passed in is edited. A super convolution
 * moves by filtering its units, drawing one, writing it together with the act units, and
 * rebuilding the spread. A new instruction order is made by cutting the list out of the compute
 * order, permuting it, putting it back at the same place and respreading. A function that returns
 * false may already have changed the solution, so the caller must not go on with it.
 */
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using instructions::InterconnectType;

template <class... Records>
bool HoldsOneOf(const instructions::VirtualInstruction& instruction) {
  return (std::holds_alternative<Records>(instruction) || ...);
}

// The dense hash maps have no at().
template <class Map>
const typename Map::mapped_type& DenseAt(const Map& map, const typename Map::key_type& key) {
  // Throws on a missing key instead of inserting a default, so a missing unit is never read as a
  // real one.
  const auto it = map.find(key);
  if (it == map.end()) throw std::out_of_range("_Map_base::at");
  return it->second;
}

// With all four modes off, the unit checks below accept no spread other than 1.
bool AnyInterconnectMode(const SchedulerConfig& config) {
  return config.shared_data_mode || config.shared_weight_mode || config.wide_input_mode ||
         config.wide_kernel_mode;
}

// A compute order comes from a stored solution as well, so a broken one
// is refused instead of ending the process.
void CheckOrder(bool holds, const std::string& condition) {
  if (!holds) throw std::logic_error("Check failed: " + condition);
}

// The units a super convolution's kind may run on; with a spread, those
// keep(unit, spread) accepts.
template <class Keep>
std::tuple<std::vector<Unit>, int32_t> UnitsAndSpread(const Partition& partition,
                                                      const Solution& solution, SuperConvId sc,
                                                      Keep keep) {
  std::vector<Unit> units = partition.AssignableToUnits(partition.super_conv().at(sc).kind);
  const auto spread = solution.spread_super_convs.find(sc);
  // Without a recorded spread the kind's units come back unfiltered with spread 1; keep is
  // consulted only when a spread is recorded.
  if (spread == solution.spread_super_convs.end()) return {units, 1};
  std::erase_if(units, [&](const Unit& unit) { return !keep(unit, spread->second); });
  return {units, spread->second};
}

// Whether a super convolution spread over spread units may sit on the unit:
// its place in the reduction chain must be a multiple of the spread.
bool KeepsChainPosition(const Partition& partition, const Unit& unit, int32_t spread) {
  if (!AnyInterconnectMode(partition.config())) return spread == 1;
  const int32_t chain = partition.arch().reduction_chain_length;
  // Without a reduction chain no place suits a spread.
  if (chain < 1) return false;
  // With a chain of 4 and a spread of 2, units 1, 3, 5 and 7 qualify, as their one-based places
  // are 2, 4, 2 and 4. A spread of 4 leaves only units 3 and 7.
  return (unit.id % chain + 1) % spread == 0;
}

}  // namespace

bool IsConvOrAct(const Partition& partition, InstrId id) {
  const auto& instruction = partition.code()(id);
  return IsConv(instruction) || IsAct(instruction);
}

// Gives id 0 for an instruction that has no traits entry.
SuperConvId SuperConvOf(const Partition& partition, InstrId id) {
  const auto it = partition.comp_traits().find(id);
  return it == partition.comp_traits().end() ? SuperConvId{0} : it->second.super_conv_id;
}

// The hull of all the spans, gaps included: 10 to 20 and 30 to 35 give 10 to 35. An empty list
// gives (0, 0), which cannot be told from a real span at 0, and an id without a span throws.
Span InstructionsSpan(const Partition& partition, const std::vector<InstrId>& ids) {
  if (ids.empty()) return Span(0, 0);
  const auto& spans = partition.InstructionSpan();
  Span result = spans.at(ids.front());
  for (const InstrId id : ids) {
    const Span& span = spans.at(id);
    result.start = std::min(result.start, span.start);
    result.end = std::max(result.end, span.end);
  }
  return result;
}

int32_t MaxSpanDuration(const Partition& partition, const std::vector<InstrId>& ids) {
  int64_t longest = 0;
  for (const InstrId id : ids)
    longest = std::max(longest, partition.InstructionSpan().at(id).Duration());
  return static_cast<int32_t>(longest);
}

// Sorts the ids into convolutions and loads and drops other kinds. Only convolutions count towards
// smallest, which stays at the 64-bit maximum when there are none, so callers should test convs
// before calculating with it.
ConvsAndLoads GetConvsLoadsSmallestSpan(const Partition& partition,
                                        const std::vector<InstrId>& ids) {
  ConvsAndLoads result{{}, {}, std::numeric_limits<int64_t>::max()};
  for (const InstrId id : ids) {
    const auto& instruction = partition.code()(id);
    if (IsConv(instruction)) {
      result.convs.push_back(id);
      result.smallest = std::min(result.smallest, partition.InstructionSpan().at(id).Duration());
    } else if (HoldsOneOf<instructions::LoadWeight, instructions::LoadTile, instructions::FillTile>(
                   instruction)) {
      result.loads.push_back(id);
    }
  }
  return result;
}

// Convolutions contribute the data and weight buffers they read, except zero buffers. Loads
// contribute only weight buffers they write; a data destination of a tile load is ignored. The
// results are sets, so a buffer shared by several convolutions appears once.
WeightDataBuffers GetWeightDataBuffers(const Partition& partition,
                                       const std::vector<InstrId>& convs,
                                       const std::vector<InstrId>& loads) {
  WeightDataBuffers result;
  for (const InstrId id : convs) {
    for (const XBuf& buf : instructions::GetSources(partition.code()(id))) {
      if (buffer::IsZeroBuf(buf)) continue;
      if (std::holds_alternative<buffer::Buffer<buffer::DATA>>(buf)) result.datas.insert(buf);
      if (std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(buf)) result.weights.insert(buf);
    }
  }
  for (const InstrId id : loads) {
    for (const XBuf& buf : instructions::GetDestinations(partition.code()(id))) {
      if (std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(buf)) result.weights.insert(buf);
    }
  }
  return result;
}

// Only spread super convolutions need an entry; a missing one means 1.
int32_t SuperConvCrtSpread(const Solution& solution, SuperConvId sc) {
  const auto it = solution.spread_super_convs.find(sc);
  return it == solution.spread_super_convs.end() ? 1 : it->second;
}

// One convolution in a group of a type other than None or WideInput is enough to refuse, while
// ungrouped ones pass. With wide_kernel set, the super convolution must also have no wide-kernel
// convolutions.
bool SuperConvOkToMutate(const Partition& partition, const Solution& solution, SuperConvId sc,
                         bool wide_kernel) {
  for (const InstrId id : solution.super_conv_order.at(sc)) {
    const auto group = solution.interconnect_group_of.find(id);
    if (group == solution.interconnect_group_of.end()) continue;
    const InterconnectType type = solution.interconnect_groups.at(group->second).type;
    if (type != InterconnectType::None && type != InterconnectType::WideInput) return false;
  }
  if (!wide_kernel) return true;
  return solution.WideKernelModeConvs(sc, partition.code(), partition.config()) == 0;
}

// Draws an index that favours the front of a list: n = 10 gives p = 0.5, n = 50 gives p = 0.1.
// Draws past the end are clamped to the last index. n must be at least 1, since n - 1 is converted
// to unsigned; the callers below return early on an empty list.
int32_t GeometricIndex(Random& random, int32_t n) {
  // p = 5 / n reaches 1 for n <= 5: the draw then gives 0 after one output.
  const uint32_t k = random.DrawGeometric(n, 1.0 / (n / 5.0));
  return static_cast<int32_t>(std::min<uint32_t>(k, static_cast<uint32_t>(n - 1)));
}

// Looks at the waiting times of the partition's own solution, not at a candidate being edited. Id
// 0 means there was no candidate.
InstrId RandMostWaitingInstr(Partition& partition, const Span& window,
                             const std::set<InstrId>& excluded) {
  const std::vector<InstrId> candidates =
      partition.solution().waiting_instructions.MostWaiting(partition.code(), window, excluded);
  if (candidates.empty()) return InstrId{0};
  return candidates[GeometricIndex(partition.random(), static_cast<int32_t>(candidates.size()))];
}

// Takes the list by value, so removing the instances with a fixed bank does not touch the caller's
// list. Filtering before the draw makes the geometric weights apply to movable instances only.
std::optional<BufInstance> PickConflictingInstance(Random& random, const Solution& solution,
                                                   std::vector<BufInstance> instances) {
  std::erase_if(instances, [&](const BufInstance& instance) {
    return solution.fixed_bank_assignment.count(instance.id) != 0;
  });
  if (instances.empty()) return std::nullopt;
  return instances[GeometricIndex(random, static_cast<int32_t>(instances.size()))];
}

// Redraws until the unit differs from the current one. A single-entry list may return the current
// unit, which callers have to check. A longer list must hold at least one other unit, or the loop
// would not end.
Unit NextUnit(Random& random, const std::vector<Unit>& units, const Unit& current) {
  if (units.empty()) throw std::out_of_range("NextUnit: no units");
  Unit unit;
  do {
    unit = units.at(random.NextInt(static_cast<int32_t>(units.size())));
  } while (unit == current && units.size() >= 2);
  return unit;
}

// Only replaces an existing assignment: an instruction without a unit fails the check instead of
// gaining an entry. Otherwise the result is always true.
bool MoveInstr(Solution& solution, InstrId id, const Unit& unit) {
  const auto it = solution.non_conv_unit_of.find(id);
  RUVO_CHECK(it != solution.non_conv_unit_of.end()) << "no unit for " << id;
  it->second = unit;
  return true;
}

// Convolutions are refused because they move with their whole super convolution. The drawn unit is
// not compared with the present one, so success does not prove that anything changed.
bool MoveInstrToRandUnit(Partition& partition, Solution& solution, InstrId id) {
  const Module type = instructions::ModuleType(partition.code()(id));
  RUVO_CHECK(type != Module::CONVOLUTION && type != Module::DW_CONVOLUTION);
  return MoveInstr(solution, id, partition.random().DrawUnit(type));
}

// Moves the acts along with the convolutions, since each act unit serves per_act neighbouring
// units: with per_act = 2, unit 5 belongs to act unit 2. The new units stay written even if the
// respread then returns false.
bool MoveSuperConv(Partition& partition, Solution& solution, SuperConvId sc, const Unit& unit,
                   int32_t spread, bool assign) {
  solution.super_conv_unit_of.at(sc) = unit;
  const SuperConv& record = partition.super_conv().at(sc);
  const int32_t per_act = CountPerAct(partition.arch(), record.kind);
  for (const InstrId act : record.acts) {
    solution.non_conv_unit_of[act] = Unit{Module::ACT, unit.id / per_act};
  }
  return RespreadSuperConv(partition, solution, sc, spread, assign);
}

// Derives the spread a unit can end from its place in the chain. With chain 4 and per_act 2, unit
// 3 gives 4 for 8 convolutions, a full chain that divides them evenly. For 6 convolutions it falls
// back to per_act, 2, because unit 3 is the last of its act unit. Unit 2 gives 1, as it is not the
// last.
int32_t SpreadCount(int32_t convs, int32_t unit, int32_t chain, int32_t per_act) {
  if (chain < 1 || per_act < 1) return 1;
  const int32_t n = std::min(unit % chain + 1, convs);
  if (n <= 1 || (n == chain && convs % chain == 0)) return n;
  return per_act > 1 && (unit + 1) % per_act == 0 ? per_act : 1;
}

int32_t AdmissibleSpread(const Partition& partition, SuperConvId sc, int32_t unit) {
  if (!AnyInterconnectMode(partition.config())) return 1;
  const vyn::Arch& arch = partition.arch();
  // No act unit: no units to spread over.
  const int32_t per_act =
      arch.act_unit_count < 1 ? 0 : arch.convolution_unit_count / arch.act_unit_count;
  return SpreadCount(static_cast<int32_t>(partition.super_conv().at(sc).convs.size()), unit,
                     arch.reduction_chain_length, per_act);
}

// Both forms keep the recorded spread and differ in the filter. The plain one checks the chain
// position only; the tracking one drops units already tried for this instruction and requires the
// admissible spread to equal the recorded one.
template <bool avoid_tried, bool record_tried>
std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread(const Partition& partition,
                                                              const Solution& solution,
                                                              InstrId id,
                                                              const std::set<InstrId>&,
                                                              TriedUnits& tried) {
  static_assert(avoid_tried == record_tried);
  const SuperConvId sc = SuperConvOf(partition, id);
  if constexpr (avoid_tried) {
    return UnitsAndSpread(partition, solution, sc, [&](const Unit& unit, int32_t spread) {
      return tried[id].count(unit) == 0 && AdmissibleSpread(partition, sc, unit.id) == spread;
    });
  } else {
    return UnitsAndSpread(partition, solution, sc, [&](const Unit& unit, int32_t spread) {
      return KeepsChainPosition(partition, unit, spread);
    });
  }
}

std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread(const Partition& partition,
                                                              const Solution& solution,
                                                              SuperConvId sc) {
  return UnitsAndSpread(partition, solution, sc, [&](const Unit& unit, int32_t spread) {
    return KeepsChainPosition(partition, unit, spread);
  });
}

// Moves the super convolution that holds the instruction and keeps its spread. Returns false when
// its grouping forbids a change, when no unit fits, or when the only choice is the unit it already
// has.
template <bool avoid_tried, bool record_tried>
bool MoveSuperConvOfToRandUnit(Partition& partition, Solution& solution, InstrId id,
                               const std::set<InstrId>& excluded, TriedUnits& tried) {
  const SuperConvId sc = SuperConvOf(partition, id);
  if (!SuperConvOkToMutate(partition, solution, sc, false)) return false;
  const auto [units, spread] =
      PossibleUnitsAndSpread<avoid_tried, record_tried>(partition, solution, id, excluded, tried);
  if (units.empty()) return false;
  const Unit current = solution.super_conv_unit_of.at(sc);
  const Unit unit = NextUnit(partition.random(), units, current);
  // Recorded before the comparison with the current unit, so that a draw that leads to no move
  // still counts as tried.
  if constexpr (record_tried) tried[id].insert(unit);
  if (unit == current) return false;
  return MoveSuperConv(partition, solution, sc, unit, spread, false);
}

// The templates are defined in this source file, so other files can link only to the combinations
// instantiated here.
template std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread<false, false>(
    const Partition&, const Solution&, InstrId, const std::set<InstrId>&, TriedUnits&);
template std::tuple<std::vector<Unit>, int32_t> PossibleUnitsAndSpread<true, true>(
    const Partition&, const Solution&, InstrId, const std::set<InstrId>&, TriedUnits&);
template bool MoveSuperConvOfToRandUnit<false, false>(Partition&, Solution&, InstrId,
                                                      const std::set<InstrId>&, TriedUnits&);
template bool MoveSuperConvOfToRandUnit<true, true>(Partition&, Solution&, InstrId,
                                                    const std::set<InstrId>&, TriedUnits&);

bool MoveSuperConvOfToRandUnit(Partition& partition, Solution& solution, InstrId id) {
  // Only fills the reference parameter; the plain form neither reads nor writes it.
  TriedUnits untouched;
  return MoveSuperConvOfToRandUnit<false, false>(partition, solution, id, {}, untouched);
}

// The old spread has to be cleared before the new one is built. Only the outcome of the second
// step is reported.
bool RespreadSuperConv(Partition& partition, Solution& solution, SuperConvId sc, int32_t spread,
                       bool assign) {
  solution.ClearSpread(sc, partition.code(), partition.buffer_ledger(), partition.arch(),
                       partition.random(), assign);
  return solution.Spread(sc, spread, partition.code(), partition.buffer_ledger(), partition.arch(),
                         partition.config(), partition.random(), assign);
}

// Cuts the super convolution's instructions out of the compute order and returns where they began,
// for the later insertion. With order a, c1, c2, d and list c1, c2 it returns 1 and leaves a, d.
// The list must not be empty and must still be in the order the compute order has.
size_t EraseSuperConvFromComputeOrder(Solution& solution, SuperConvId sc) {
  const auto& list = solution.super_conv_order.at(sc);
  auto& order = solution.compute_order;
  const auto first = std::find(order.begin(), order.end(), AnyId(list.front()));
  const auto last = std::find(order.begin(), order.end(), AnyId(list.back()));
  CheckOrder(first != solution.compute_order.end(), "first != solution.compute_order.end() ");
  CheckOrder(last != solution.compute_order.end(), "last != solution.compute_order.end() ");
  // Erasing anything but the list itself would drop other instructions.
  CheckOrder(first <= last && std::equal(first, last + 1, list.begin(), list.end(),
                                         [](const AnyId& a, InstrId b) { return a == AnyId(b); }),
             "std::equal(first, last + 1, list.begin(), list.end()) ");
  const size_t where = static_cast<size_t>(first - order.begin());
  order.erase(first, last + 1);
  return where;
}

// Puts the list back and then verifies that the acts follow it directly, in the record's order.
// With where = 1 and two convolutions, the first act must be at index 3. The insertion has already
// happened when the check throws.
void InsertSuperConvToComputeOrder(const Partition& partition, Solution& solution, SuperConvId sc,
                                   size_t where) {
  const auto& list = solution.super_conv_order.at(sc);
  auto& order = solution.compute_order;
  CheckOrder(where <= order.size(), "where <= solution.compute_order.size() ");
  order.insert(order.begin() + static_cast<ptrdiff_t>(where), list.begin(), list.end());
  size_t at = where + list.size();
  for (const InstrId act : partition.super_conv().at(sc).acts) {
    // The end is tested first, so a missing act is never looked up past the last element.
    if (at == order.size() || order[at] != AnyId(act)) {
      std::ostringstream message;
      message << "*where == AnyId(act) ";
      if (at == order.size()) {
        message << "end of the compute order";
      } else if (const auto* found = std::get_if<InstrId>(&order[at])) {
        message << partition.code()(*found);
      } else {
        message << "group " << std::get<SuperGroupId>(order[at]);
      }
      CheckOrder(false, message.str());
    }
    ++at;
  }
}

// Permutes the convolutions of one super convolution in a copy and leaves the solution passed in
// unchanged. Waiting times are searched over the whole schedule, and there is no result when the
// drawn instruction is not a convolution.
template <bool rotate>
std::optional<Solution> ChangeSuperConvInstructionOrder(Partition& partition,
                                                        const Solution& solution) {
  const InstrId id = RandMostWaitingInstr(partition, Span(0, std::numeric_limits<int64_t>::max()),
                                          std::set<InstrId>{});
  if (id == InstrId{0} || !IsConv(partition.code()(id))) return std::nullopt;
  const SuperConvId sc = SuperConvOf(partition, id);
  if (partition.super_conv().at(sc).convs.size() == 1 ||
      !SuperConvOkToMutate(partition, solution, sc, true)) {
    return std::nullopt;
  }
  // A solution that disagrees with the record (a foreign checkpoint) may
  // list fewer than two distinct convolutions or miss the one drawn: no
  // other order exists and the redraws below would never end. A fixed first
  // convolution stays where it is; the others move behind it.
  const auto& listed = solution.super_conv_order.at(sc);
  const InstrId fixed = partition.super_conv().at(sc).fixed_first;
  const auto movable = listed.begin() + (fixed != InstrId{0} && listed.front() == fixed ? 1 : 0);
  if (std::set<InstrId>(movable, listed.end()).size() < 2 ||
      std::find(movable, listed.end(), id) == listed.end()) {
    return std::nullopt;
  }
  // Kept as an offset because the iterator points into the original solution, while the edits go
  // to the copy.
  const auto skipped = movable - listed.begin();
  Solution copy = solution;
  // Must come before the permutation, since the list is found in the compute order by its old
  // sequence.
  const size_t where = EraseSuperConvFromComputeOrder(copy, sc);
  auto& whole = copy.super_conv_order.at(sc);
  std::vector<InstrId> list(whole.begin() + skipped, whole.end());
  if constexpr (rotate) {
    const int32_t from =
        static_cast<int32_t>(std::find(list.begin(), list.end(), id) - list.begin());
    int32_t to = from;
    while (to == from) to = partition.random().NextInt(static_cast<int32_t>(list.size()));
    // Shifts the drawn convolution and keeps the others in sequence: in a, b, c, d, moving index 3
    // to 1 gives a, d, b, c, and moving index 0 to 2 gives b, c, a, d.
    if (to < from) {
      std::rotate(list.begin() + to, list.begin() + from, list.begin() + from + 1);
    } else {
      std::rotate(list.begin() + from, list.begin() + from + 1, list.begin() + to + 1);
    }
  } else {
    const std::vector<InstrId> old = list;
    while (list == old) Shuffle(list, partition.random().engine());
  }
  std::copy(list.begin(), list.end(), whole.begin() + skipped);
  InsertSuperConvToComputeOrder(partition, copy, sc, where);
  // The spread keeps its size but is rebuilt for the new order; if that fails, the copy is
  // dropped.
  if (!RespreadSuperConv(partition, copy, sc, SuperConvCrtSpread(copy, sc), true)) {
    return std::nullopt;
  }
  return copy;
}

template std::optional<Solution> ChangeSuperConvInstructionOrder<false>(Partition&,
                                                                        const Solution&);
template std::optional<Solution> ChangeSuperConvInstructionOrder<true>(Partition&, const Solution&);

// Finds, for each super convolution that could run one convolution per unit, the units on which
// such a full spread could end. With best_only there is at most one choice per super convolution,
// in map order; otherwise all choices are returned, sorted best first.
std::vector<SpreadChoice> ExtendSpreadChoices(const Partition& partition, bool best_only) {
  const Solution& solution = partition.solution();
  const vyn::Arch& arch = partition.arch();
  // The busy intervals of each convolution unit; only whether one meets a
  // window is asked, so they need no merging.
  std::map<Unit, std::vector<Span>> busy;
  // Idle units get an empty entry too, so the lookups with at() below do not throw for them.
  for (int32_t i = 0; i < arch.convolution_unit_count; ++i) busy[Unit{Module::CONVOLUTION, i}];
  for (const InstrId id : partition.code()) {
    if (!std::holds_alternative<instructions::Convolution>(partition.code()(id))) continue;
    const Span& span = partition.InstructionSpan().at(id);
    // Despite its name, non_conv_unit_of also holds the units of single convolutions.
    busy.at(DenseAt(solution.non_conv_unit_of, id)).push_back(span);
  }
  const bool modes = AnyInterconnectMode(partition.config());
  const int32_t chain = arch.reduction_chain_length;
  // A spread ends on its super convolution's unit, which an act unit reads.
  const auto assignable =
      static_cast<int32_t>(AssignableConvUnits(arch, Module::CONVOLUTION).size());
  // Prefers the later chain position, then an odd unit, then the lower index. Choices of different
  // super convolutions on the same unit tie, and the sort leaves their relative order open.
  const auto better = [](const SpreadChoice& a, const SpreadChoice& b) {
    if (a.chain_position != b.chain_position) return a.chain_position > b.chain_position;
    const bool a_odd = a.unit_index % 2 != 0;
    const bool b_odd = b.unit_index % 2 != 0;
    if (a_odd != b_odd) return a_odd;
    return a.unit_index < b.unit_index;
  };

  std::vector<SpreadChoice> result;
  for (const auto& [sc, list] : solution.super_conv_order) {
    const auto n = static_cast<int32_t>(list.size());
    // Requiring the chain to hold n, with n at least 2, also keeps the modulo further down from
    // dividing by zero.
    if (n < 2 || !SuperConvOkToMutate(partition, solution, sc, false) || chain < n ||
        !solution.Groupable(sc, partition.code(), partition.config())) {
      continue;
    }
    if (const auto spread = solution.spread_super_convs.find(sc);
        spread != solution.spread_super_convs.end() && spread->second == n) {
      continue;
    }
    const int64_t start = InstructionsSpan(partition, list).start;
    // Run side by side, the convolutions need only the time of the longest: start 100 and a
    // duration of 40 give the window 100 to 139, both ends included.
    const int64_t last = start + MaxSpanDuration(partition, list) - 1;
    int32_t lo = std::numeric_limits<int32_t>::max();
    int32_t hi = std::numeric_limits<int32_t>::min();
    for (const InstrId id : list) {
      const int32_t unit = DenseAt(solution.non_conv_unit_of, id).id;
      lo = std::min(lo, unit);
      hi = std::max(hi, unit);
    }
    std::vector<bool> free(static_cast<size_t>(assignable));
    bool other_free = false;
    for (int32_t i = 0; i < assignable; ++i) {
      // Units between the lowest and highest now in use count as free without a look at their
      // intervals, where the super convolution's own work would show up as busy.
      if (i >= lo && i <= hi) {
        free[i] = true;
        continue;
      }
      const auto& spans = busy.at(Unit{Module::CONVOLUTION, i});
      // The test is inclusive, so work that ends exactly at start still blocks the unit.
      free[i] = std::none_of(spans.begin(), spans.end(),
                             [&](const Span& s) { return s.end >= start && s.start <= last; });
      other_free = other_free || free[i];
    }
    // With nothing free outside its present range there is no room to extend.
    if (!other_free) continue;
    std::vector<SpreadChoice> choices;
    int32_t run = 0;
    // Counts consecutive free units and offers each unit that ends a run of at least n. With n = 3
    // and units 2 to 5 free, the run reaches 3 at unit 4, so units 4 and 5 are offered.
    for (int32_t i = 0; i < assignable; ++i) {
      if (free[i] && i > 0) {
        if (++run >= n) choices.push_back({sc, i, modes ? i % chain + 1 : 1});
      } else {
        run = free[i] ? 1 : 0;
      }
    }
    if (!best_only) {
      result.insert(result.end(), choices.begin(), choices.end());
    } else if (!choices.empty()) {
      result.push_back(*std::min_element(choices.begin(), choices.end(), better));
    }
  }
  if (!best_only) std::sort(result.begin(), result.end(), better);
  return result;
}

}  // namespace ruvo::compile::schedule

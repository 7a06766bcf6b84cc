/*
 * Turns sets of convolutions that share an input into interconnect groups and keeps those whose
 * schedule can be replayed. The constructor fills the reduction ledger from the code; the two
 * public entry points take their sets from it and pass them to ParallelizeAllOf. That goes set by
 * set: FormGroups adds groups to a working slice, the slice is copied into the result, and the
 * replay decides. A failed replay puts both back to the last accepted state, so each set builds on
 * the groups accepted before it.
 */
#include "virtual/scheduling/conv_shared_input_helper.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "ir/internal_check.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InterconnectType;

// The members a candidate changes, saved and restored around its replay.
struct SolutionICSlice {
  // Copying the slice copies the pointer, not the generator. Restoring a backup therefore does not
  // rewind the ids, and a later group cannot get the id of a rejected one.
  std::shared_ptr<IdGen<InterconnectConvGroup>> interconnect_group_id_gen;
  std::map<InstrId, InterconnectGroupId> interconnect_group_of;
  std::map<InterconnectGroupId, InterconnectConvGroup> interconnect_groups;

  static SolutionICSlice Of(const Solution& s) {
    return {s.interconnect_group_id_gen, s.interconnect_group_of, s.interconnect_groups};
  }
  void Into(Solution& s) const {
    s.interconnect_group_id_gen = interconnect_group_id_gen;
    s.interconnect_group_of = interconnect_group_of;
    s.interconnect_groups = interconnect_groups;
  }
};

// The result divides unit ids in FormGroups, so zero must not get there. The arch is held by
// reference, hence the check in the constructor and again on each ParallelizeAllOf.
int32_t CheckedChainLength(const vyn::Arch& arch) {
  if (arch.reduction_chain_length < 1) {
    throw std::invalid_argument("shared-input groups need reduction_chain_length >= 1, got " +
                                std::to_string(arch.reduction_chain_length));
  }
  return arch.reduction_chain_length;
}

const Unit& UnitOf(const Solution& solution, InstrId conv) {
  const auto it = solution.non_conv_unit_of.find(conv);
  if (it == solution.non_conv_unit_of.end()) {
    throw std::out_of_range("shared-input convolution " + instructions::to_string(conv) +
                            " has no unit");
  }
  return it->second;
}

// The convolutions that start their super convolution's sum: they overwrite
// their accumulators, the others add onto them.
std::set<InstrId> SumStarts(const Solution& solution) {
  std::set<InstrId> starts;
  // front() needs every super convolution's order to hold at least one convolution.
  for (const auto& [sc, order] : solution.super_conv_order) starts.insert(order.front());
  return starts;
}

// What each member of a group reads on its own: its weights when the group
// shares data, its data when it shares weights.
buffer::XBuf OwnInput(const ConvolutionSharedInputHelper::Code& code, InstrId conv,
                      InterconnectType type) {
  const auto& c = std::get<instructions::Convolution>(code(conv));
  if (type == InterconnectType::SharedData) return c.weight_buf;
  return c.data_buf;
}

// Picks members of the set on adjacent units of the first member's chain,
// at most chain members per group, that all start their sums or all add
// and read their own inputs apart: the chain runs its members as one, each
// on an input of its own besides the shared one. True when a group was made.
bool FormGroups(const ConvolutionSharedInputHelper::Code& code, const Solution& solution,
                const std::set<InstrId>& set, int32_t chain_length, InterconnectType type,
                SolutionICSlice& slice) {
  const std::set<InstrId> starts = SumStarts(solution);
  if (set.empty()) return false;
  const InstrId a = *set.begin();
  const Unit& first_unit = UnitOf(solution, a);
  // The set's lowest instruction id fixes the chain: with chain length 4, a first member on unit 6
  // gives 6 / 4 = 1, so only members on units 4 to 7 are considered in this call. With length 1 a
  // chain is a single unit and no group of two can form.
  const int32_t chain = first_unit.id / chain_length;
  const size_t groups_before = slice.interconnect_groups.size();
  std::vector<InstrId> selected;
  std::set<Unit> units;
  std::set<buffer::XBuf> own_inputs;
  for (auto it = set.begin(); it != set.end(); ++it) {
    const InstrId b = *it;
    const Unit& unit = UnitOf(solution, b);
    if (first_unit.type != unit.type) {
      RUVO_INTERNAL() << "Check failed: solution.non_conv_unit_of.at(a).type == "
                         "solution.non_conv_unit_of.at(b).type ";
    }
    if (unit.id / chain_length != chain) continue;
    // Members come in instruction order, not unit order, and are looked at once. With chain length
    // 4 and units 4, 6, 5 in that order, 6 is passed over because 5 is not selected yet, then 5
    // joins 4.
    const bool next_to_selected =
        units.contains(Unit{unit.type, unit.id - 1}) || units.contains(Unit{unit.type, unit.id + 1});
    if (!units.empty() && !next_to_selected) continue;
    if (units.contains(unit)) continue;
    // The slice starts from the solution's own groups and gains those of earlier sets, so this
    // keeps a convolution in at most one group.
    if (slice.interconnect_group_of.contains(b)) continue;
    if (!selected.empty() && starts.contains(b) != starts.contains(selected.front())) continue;
    // This test comes last because it also records the input: a member turned away by an earlier
    // test must not claim a buffer that a later one could use.
    if (!own_inputs.insert(OwnInput(code, b, type)).second) continue;
    selected.push_back(b);
    units.insert(unit);
    const bool last = std::next(it) == set.end();
    if (static_cast<int64_t>(selected.size()) != chain_length && !last) continue;
    if (selected.size() < 2) continue;
    // Tested only when an id is needed, so a solution without a generator passes as long as its
    // sets yield no group.
    if (!slice.interconnect_group_id_gen) {
      throw std::logic_error("shared-input groups need an interconnect-group id generator");
    }
    const InterconnectGroupId id = slice.interconnect_group_id_gen->Next();
    for (const InstrId conv : selected) slice.interconnect_group_of[conv] = id;
    slice.interconnect_groups[id] = InterconnectConvGroup{id, type, selected};
    // With the selection cleared, later members may use the same units again: for chain length 2,
    // members on units 0, 1, 0, 1 can give two groups.
    selected.clear();
    units.clear();
    own_inputs.clear();
  }
  return slice.interconnect_groups.size() != groups_before;
}

}  // namespace

ConvolutionSharedInputHelper::ConvolutionSharedInputHelper(
    const Code& code, const vyn::Arch& arch, const BufferLedger& ledger, Replay replay,
    InstructionGraph& graph, const SuperConvTable& super_conv, const CompTraitsTable& comp_traits)
    : arch_(arch),
      code_(code),
      super_conv_(super_conv),
      comp_traits_(comp_traits),
      buffer_ledger_(ledger),
      graph_(graph),
      own_graph_(graph),
      replay_(std::move(replay)) {
  // By now the initialisers have copied the graph, so own_graph_ keeps the edges as they were
  // before the merging below.
  CheckedChainLength(arch_);
  RUVO_CHECK((super_conv_.empty() && comp_traits_.empty()) ||
             (!super_conv_.empty() && !comp_traits_.empty()));
  reduction_ledger_.Populate(code_);
  for (const auto& [id, super_conv] : super_conv_) {
    if (super_conv.convs.size() < 2) continue;
    // Calls MergeEdgesOf on each convolution but the last, in order: of three, on the first and
    // then the second.
    for (size_t i = 0; i + 1 < super_conv.convs.size(); ++i) graph_.MergeEdgesOf(super_conv.convs[i]);
  }
}

Solution ConvolutionSharedInputHelper::ParallelizeAllSharedWeights(const Solution& solution) const {
  const Sets sets = reduction_ledger_.shared_weight_groups();
  if (sets.empty()) return solution;
  return ParallelizeAllOf(solution, sets, "weight", InterconnectType::SharedWeight);
}

Solution ConvolutionSharedInputHelper::ParallelizeAllSharedDatas(const Solution& solution) const {
  const Sets sets = reduction_ledger_.shared_data_groups();
  if (sets.empty()) return solution;
  return ParallelizeAllOf(solution, sets, "data", InterconnectType::SharedData);
}

Solution ConvolutionSharedInputHelper::ParallelizeAllOf(const Solution& solution, const Sets& sets,
                                                        const std::string& name,
                                                        InterconnectType type) const {
  const int32_t chain_length = CheckedChainLength(arch_);
  Solution result = solution;
  SolutionICSlice working = SolutionICSlice::Of(result);
  size_t rejected = 0;
  for (const auto& set : sets) {
    // Units and sum starts are read from the unchanged input solution, while groups gather in
    // working. The call stands outside the try block, so a missing unit or generator reaches the
    // caller instead of counting as a rejection. When it returns false, working is unchanged.
    if (!FormGroups(code_, solution, set, chain_length, type, working)) continue;
    const SolutionICSlice backup = SolutionICSlice::Of(result);
    working.Into(result);
    // One replay judges all groups formed from this set, so they are kept or dropped together.
    try {
      replay_(result);
    } catch (...) {
      // Not an error: the candidate is dropped, its ids stay drawn.
      backup.Into(result);
      // Without this reset the rejected groups would ride along with the next candidate and block
      // their members. If the second of three sets fails, the third is replayed with the first
      // one's groups only.
      working = backup;
      ++rejected;
    }
  }
  VLOG(1) << "shared " << name << " groups: " << result.interconnect_groups.size() << ", "
          << rejected << " candidate(s) rejected";
  return result;
}

}  // namespace ruvo::compile::schedule

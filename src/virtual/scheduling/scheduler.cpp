/*
 * Builds the tables that scheduling reads and answers questions about batch copies and compute
 * order from them. The constructor fills them in sequence: super convolutions and their groups
 * first, then precedence and the list of compute ids with their batch relatives, both of which
 * look up the group tables. A compute id is either a single instruction or a whole group standing
 * for its convolutions and acts. SortedComputeIds walks the lifted precedence and the batch
 * relatives together, so it needs all of these tables complete.
 */
#include "virtual/scheduling/scheduler.h"

#include <algorithm>
#include <stdexcept>
#include <variant>

#include <glog/logging.h>

#include "config/scheduler_config.h"
#include "virtual/scheduling/checked_at.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/schedulable_arch.h"
#include "virtual/scheduling/super_conv_ledger.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
namespace ins = instructions;

// These instructions are not compute ids of their own: PopulatePrecedence and PopulateAllIds let
// their group stand for them.
bool IsComputeMember(const ins::VirtualInstruction& instruction) {
  return IsConv(instruction) || IsAct(instruction);
}

// Id 0 means that the record names no batch 0 copy; BatchRelatives then takes the instruction
// itself as the head of its list.
InstrId BatchZeroId(const ins::VirtualInstruction& instruction) {
  return std::visit([](const auto& record) { return record.b0; }, instruction);
}

int32_t BatchOf(const ins::VirtualInstruction& instruction) {
  return std::visit([](const auto& record) { return record.batch; }, instruction);
}

void SortUnique(std::vector<AnyId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace

std::string to_string(const AnyId& id) {
  if (const auto* instr = std::get_if<InstrId>(&id)) return ins::to_string(*instr);
  return "G" + ins::to_string(InstrId{std::get<SuperGroupId>(id)});
}

// The comma expression runs CheckSchedulableArch before any member is built, because arch_ is
// declared first. code_ is likewise declared before def_use_, which is built on the scheduler's
// own copy of the code.
Scheduler::Scheduler(const vyn::Arch& arch, const SchedulerConfig& config, const Code& code,
                     const std::string& name, ProgressBars& bars, thread_pool::ThreadPool& pool)
    : arch_((CheckSchedulableArch(arch), &arch)),
      config_(&config),
      code_(code),
      name_(name),
      def_use_(code_),
      latency_ledger_(arch),
      bars_(bars),
      pool_(pool),
      run_(arch) {
  // The hash table must know its empty key before the first insertion, so this precedes
  // PopulateSuperConvs. Id 0 can therefore not be used as an entry.
  comp_traits_.set_empty_key(InstrId{0});
  // The code is fixed from here on: the first schedule's bank assignments
  // populate the ledger once per batch group of loads.
  run_.buffer_ledger.KeepForFixedCode(code_);
  latency_ledger_.Populate(code_);
  // Fills super_conv_, super_conv_groups_ and comp_traits_. Both calls below look members up
  // there, so they cannot move ahead of it.
  PopulateSuperConvs();
  PopulatePrecedence();
  PopulateAllIds();
}

std::vector<SuperGroupId> Scheduler::GroupIds() const {
  std::vector<SuperGroupId> ids;
  ids.reserve(super_conv_groups_.size());
  for (const auto& entry : super_conv_groups_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  return ids;
}

void Scheduler::PopulateSuperConvs() {
  schedule::PopulateSuperConvs(code_, run_.buffer_ledger, def_use_, super_conv_id_gen_,
                               super_conv_group_id_gen_, super_conv_, super_conv_groups_,
                               comp_traits_);
}

void Scheduler::PopulatePrecedence() {
  InstructionDependency dependency(code_, def_use_, super_conv_, comp_traits_);
  predecessors_ = std::move(dependency.dependencies);
  successors_ = std::move(dependency.dependants);

  // Compute precedence: the members of a group stand for the group.
  std::map<AnyId, std::set<AnyId>> lifted;
  // A single pass relies on the code listing an instruction before its successors: a group is
  // pushed into the entry of each successor, which must still be waiting for its own visit.
  for (const InstrId id : code_) {
    const auto& instruction = code_(id);
    if (IsMerge(instruction)) continue;
    if (IsComputeMember(instruction)) {
      const AnyId group = super_conv_.at(CheckedAt(comp_traits_, id).super_conv_id).group;
      auto& of_group = lifted[group];
      for (const InstrId p : CheckedAt(predecessors_, id)) of_group.insert(AnyId{p});
      // Picks up the groups that earlier visits left under this member. If convolution c1 of group
      // G1 feeds c2 of group G2, visiting c1 puts G1 into lifted[c2], and visiting c2 copies it
      // into lifted[G2].
      if (const auto own = lifted.find(AnyId{id}); own != lifted.end()) {
        of_group.insert(own->second.begin(), own->second.end());
      }
      for (const InstrId s : CheckedAt(successors_, id)) lifted[AnyId{s}].insert(group);
    } else {
      auto& of_instruction = lifted[AnyId{id}];
      for (const InstrId p : CheckedAt(predecessors_, id)) of_instruction.insert(AnyId{p});
    }
  }

  // Members still occur in lifted as keys and as predecessors. The loop below drops both, since
  // the edges to their groups stand in for them.
  const auto is_member = [this](const AnyId& x) {
    const auto* id = std::get_if<InstrId>(&x);
    return id != nullptr && IsComputeMember(code_(*id));
  };
  for (const InstrId id : code_) {
    const auto& instruction = code_(id);
    if (IsMerge(instruction) || IsComputeMember(instruction)) continue;
    // Creates empty entries, so that an id without any edge is still found: SortedComputeIds looks
    // ids up with at(), which throws on a missing key.
    compute_predecessors_[AnyId{id}];
    compute_successors_[AnyId{id}];
  }
  for (const SuperGroupId g : GroupIds()) {
    compute_predecessors_[AnyId{g}];
    compute_successors_[AnyId{g}];
  }
  for (const auto& [x, predecessors] : lifted) {
    if (is_member(x)) continue;
    for (const AnyId& y : predecessors) {
      // A group's members feeding each other do not make it its own predecessor.
      if (is_member(y) || y == x) continue;
      compute_predecessors_[x].push_back(y);
      compute_successors_[y].push_back(x);
    }
  }
  for (auto& entry : compute_predecessors_) SortUnique(entry.second);
  for (auto& entry : compute_successors_) SortUnique(entry.second);
}

// Lists single instructions in code order, then groups in ascending id. The first loop has to
// finish before the second, which finds a group's copies through the batch relatives of its first
// convolution.
void Scheduler::PopulateAllIds() {
  for (const InstrId id : code_) {
    const auto& instruction = code_(id);
    const InstrId b0 = BatchZeroId(instruction);
    // Stores only the other copies under the batch 0 id. With copies 5, 12 and 19 whose b0 is 5,
    // the entry of 5 holds 12 and 19, and BatchRelatives puts 5 in front.
    if (b0 != InstrId{0} && b0 != id) batch_relatives_[AnyId{b0}].push_back(AnyId{id});
    if (!IsComputeMember(instruction) && !IsMerge(instruction)) all_ids_.push_back(AnyId{id});
  }
  for (const SuperGroupId g : GroupIds()) {
    all_ids_.push_back(AnyId{g});
    const SuperConvGroup& group = super_conv_groups_.at(g);
    const InstrId first_conv = super_conv_.at(group.members.front()).convs.front();
    // BatchRelatives returns its list by value, so inserting into batch_relatives_ in this loop
    // does not disturb the iteration. Unlike instructions, each group gets the full list, itself
    // included, under its own id.
    for (const AnyId& relative : BatchRelatives(AnyId{first_conv})) {
      const InstrId conv = std::get<InstrId>(relative);
      const SuperGroupId g2 = super_conv_.at(CheckedAt(comp_traits_, conv).super_conv_id).group;
      const SuperConvGroup& other = super_conv_groups_.at(g2);
      bool same = group.members.size() == other.members.size();
      // Shapes are compared position by position: members with 2 convolutions and 1 act against 2
      // and 2 are refused, even if the totals of both groups agree.
      for (size_t i = 0; same && i < group.members.size(); ++i) {
        const SuperConv& a = super_conv_.at(group.members[i]);
        const SuperConv& b = super_conv_.at(other.members[i]);
        same = a.convs.size() == b.convs.size() && a.acts.size() == b.acts.size();
      }
      if (!same) {
        throw std::logic_error("Related groups " + to_string(AnyId{g}) + " and " +
                               to_string(AnyId{g2}) + " have different structure");
      }
      batch_relatives_[AnyId{g}].push_back(AnyId{g2});
    }
  }
}

// Any copy of an instruction gives the same list, because the lookup goes through the batch 0 id.
// A group without an entry makes at() throw.
std::vector<AnyId> Scheduler::BatchRelatives(const AnyId& id) const {
  if (const auto* instr = std::get_if<InstrId>(&id)) {
    const InstrId b0 = BatchZeroId(code_(*instr));
    const AnyId key = b0 == InstrId{0} ? id : AnyId{b0};
    std::vector<AnyId> relatives{key};
    if (const auto found = batch_relatives_.find(key); found != batch_relatives_.end()) {
      relatives.insert(relatives.end(), found->second.begin(), found->second.end());
    }
    return relatives;
  }
  return batch_relatives_.at(id);
}

// With a window of 4, batch 6 gives batches 4 to 7, or 0 to 3 with previous. A window of 0 or less
// means no interleaving: the instruction alone, or with previous the batch just before it.
std::vector<InstrId> Scheduler::BatchGroupRelatives(InstrId id, bool previous) const {
  int32_t window = config_->batch_interleave;
  if (window <= 0) {
    if (!previous) return {id};
    window = 1;
  }
  int64_t lo = 0;
  int64_t hi = 0;
  const int32_t batch = BatchIndex(AnyId{id});
  if (!previous) {
    if (window == 1) return {id};
    lo = int64_t{window} * (batch / window);
    hi = lo + window;
  } else {
    if (batch < window) return {};
    hi = int64_t{window} * (batch / window);
    lo = hi - window;
  }
  std::vector<InstrId> relatives;
  for (const AnyId& relative : BatchRelatives(AnyId{id})) {
    const InstrId r = std::get<InstrId>(relative);
    const int32_t b = BatchIndex(relative);
    if (lo <= b && b < hi) relatives.push_back(r);
  }
  return relatives;
}

std::vector<AnyId> Scheduler::SortedComputeIds(bool include_all) const {
  const int32_t window = std::max(1, static_cast<int32_t>(config_->batch_interleave));
  std::vector<AnyId> result;
  std::set<AnyId> visited;
  int64_t limit = 0;
  // An id turned away here still counts as visited and its predecessors are still placed, so order
  // through it is kept; only its relatives are not followed.
  const auto enters = [&](const AnyId& x) {
    const auto* id = std::get_if<InstrId>(&x);
    if (id == nullptr) return true;
    const auto& instruction = code_(*id);
    if (IsMerge(instruction)) return false;
    return include_all || ins::ModuleType(instruction) == Module::ACT;
  };
  // Depth first: predecessors before an id, whatever their batch; after it
  // its relatives of the admitted batches. An explicit stack, as chains of
  // groups can be long.
  struct Frame {
    AnyId id;
    const std::vector<AnyId>* predecessors;
    std::vector<AnyId> relatives;
    size_t next = 0;
    bool placed = false;
  };
  std::vector<Frame> stack;
  // Marks the id on opening, not on placing, so an id still waiting on the stack is not opened
  // twice.
  const auto open = [&](const AnyId& x) {
    visited.insert(x);
    stack.push_back(Frame{x, &compute_predecessors_.at(x), {}, 0, false});
  };
  const auto visit = [&](const AnyId& root) {
    open(root);
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (!frame.placed) {
        if (frame.next < frame.predecessors->size()) {
          const AnyId p = (*frame.predecessors)[frame.next++];
          // open() may reallocate the stack and leave frame dangling, so nothing may touch frame
          // between this call and the next turn of the loop.
          if (!visited.count(p)) open(p);
          continue;
        }
        frame.placed = true;
        if (!enters(frame.id)) {
          stack.pop_back();
          continue;
        }
        result.push_back(frame.id);
        frame.relatives = BatchRelatives(frame.id);
        frame.next = 0;
        continue;
      }
      if (frame.next < frame.relatives.size()) {
        const AnyId r = frame.relatives[frame.next++];
        if (!visited.count(r) && BatchIndex(r) < limit) open(r);
        continue;
      }
      stack.pop_back();
    }
  };
  // Each pass admits the next window of batches.
  do {
    // With a window of 2 the first pass starts from batches 0 and 1, the second from those below
    // 4.
    limit += window;
    for (const AnyId& x : all_ids_) {
      if (!visited.count(x) && BatchIndex(x) < limit) visit(x);
    }
  } while (visited.size() < all_ids_.size());
  return result;
}

int32_t Scheduler::BatchIndex(const AnyId& id) const {
  if (const auto* instr = std::get_if<InstrId>(&id)) return BatchOf(code_(*instr));
  const SuperConvGroup& group = super_conv_groups_.at(std::get<SuperGroupId>(id));
  return BatchOf(code_(super_conv_.at(group.members.at(0)).convs.at(0)));
}

bool Scheduler::IsConv(InstrId id) const { return schedule::IsConv(code_(id)); }

bool Scheduler::IsAct(InstrId id) const { return schedule::IsAct(code_(id)); }

}  // namespace ruvo::compile::schedule

// The final schedule as one instruction list: ordered by scheduled start,
// every duplicate a reader was given made a buffer of its own, accumulator
// chains linked in their scheduled order and interconnect groups told when
// to wait for idle units.

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/def_use_graph.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/checked_at.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::Convolution;
using instructions::DWConvolution;
using instructions::InstrId;
using instructions::MergeSubTiles;
using instructions::VirtualInstruction;

using Spans = SpanTable;

// The copy of one schedule under construction.
class Linearizer {
 public:
  // The solution is copied, so the banks added for new buffers stay out of the partition's own
  // solution. The new code is built on the scheduler code's id generator, so ids made here come
  // from the same source as the existing ones.
  Linearizer(Scheduler& scheduler, const Partition& partition)
      : scheduler_(scheduler),
        partition_(partition),
        instance_of_(partition.list_scheduler().instance_of()),
        solution_(partition.solution()),
        code_(scheduler.code().id_gen()) {}

  // The sorted order carries the whole pass. Writers are inserted before their readers, so a merge
  // can still append duplicates to producers already in the new code. Accumulators are linked once
  // every instruction is in place, because chaining looks convolutions up in the new code by id.
  Scheduler::LinearCode Run() {
    const std::vector<InstrId> order = SortedOrder();
    for (const InstrId id : order) {
      VirtualInstruction copy = scheduler_.code()(id);
      if (IsMerge(copy)) {
        DuplicateMerge(std::get<MergeSubTiles>(copy));
      } else {
        // Sources are switched to the instance this reader was given before the result is looked
        // at. Merges skip this step: each duplicate of a merge gets sub-tiles of its own instead.
        RewireToInstances(id, copy);
        if (!WritesNoDuplicates(partition_.code()(id))) {
          for (const XBuf& dup : DuplicateDestinations(copy)) AddDuplicate(copy, dup);
        }
      }
      code_.insertAt(copy, code_.end());
    }
    ChainAccumulators();
    // Must follow the chaining, which sets wait_for_idle to false on each plain convolution it
    // visits; run earlier, the marks would be wiped.
    MarkWaitForIdle(order);
    const DefUseGraph check(code_);  // a buffer written twice is fatal there
    return {solution_, code_};
  }

 private:
  // Works on a local span table so that merges, which have no span of their own, can be given one.
  // Each producer of a merge needs a span by the time the merge is reached, since the lookup
  // throws otherwise.
  std::vector<InstrId> SortedOrder() {
    Spans instruction_span = partition_.InstructionSpan();
    const auto& code = scheduler_.code();
    const auto& defs = scheduler_.def_use().defs;
    std::vector<InstrId> order;
    for (auto it = code.begin(); it != code.end(); ++it) {
      const InstrId id = *it;
      order.push_back(id);
      if (!IsMerge(code(id))) continue;
      // No unit times a merge: it ends with its last producer and sorts
      // just before what starts in that producer's last cycle.
      constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
      instruction_span.try_emplace(id, Span(kNone, kNone));
      const auto [first, last] = defs.equal_range(id);
      for (auto p = first; p != last; ++p) {
        // With producers ending at 40 and 55, the merge gets end 55 and start 54. A reader
        // starting at 55 then sorts after it.
        instruction_span.at(id).end =
            std::max(instruction_span.at(id).end, instruction_span.at(p->second).end);
      }
      // A merge without producers would keep the sentinel and stop here, before the subtraction
      // below could overflow it.
      RUVO_CHECK(instruction_span.at(id).end != std::numeric_limits<int64_t>::min());
      instruction_span.at(id).start = instruction_span.at(id).end - 1;
    }
    // On equal starts a merge goes first, so its result is listed before a reader starting in the
    // same cycle. Two other instructions with equal starts compare as equivalent, and std::sort
    // promises no order between them.
    std::sort(order.begin(), order.end(), [&](InstrId a, InstrId b) {
      const auto sa = static_cast<int32_t>(CheckedAt(instruction_span, a).start);
      const auto sb = static_cast<int32_t>(CheckedAt(instruction_span, b).start);
      if (sa != sb) return sa < sb;
      return IsMerge(code(a)) && !IsMerge(code(b));
    });
    return order;
  }

  // These kinds are held back from DuplicateDestinations, which insists on exactly one
  // destination, and from AddDuplicate, which has no branch for them and would fail its check.
  static bool WritesNoDuplicates(const VirtualInstruction& instruction) {
    return std::holds_alternative<Convolution>(instruction) ||
           std::holds_alternative<DWConvolution>(instruction) ||
           std::holds_alternative<instructions::StoreTile>(instruction) ||
           std::holds_alternative<instructions::SpillTile>(instruction);
  }

  void RewireToInstances(InstrId id, VirtualInstruction& copy) {
    for (const XBuf& source : instructions::GetSources(copy)) {
      if (!std::holds_alternative<buffer::Buffer<buffer::DATA>>(source) &&
          !std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(source)) {
        // Accumulators end up here too; their links come from ChainAccumulators, not from the
        // recorded instances.
        continue;
      }
      // The replay records the instance read per storage buffer.
      const XBuf& root = scheduler_.buffer_ledger().AliasOf(source);
      // The lookup throws if the replay recorded no instance for this reader and root, so the
      // instance table has to belong to the same code as the solution.
      const XBuf own = BufferOfInstance(instance_of_.at({id, root}));
      if (own != root) scheduler_.Rewire(&copy, root, own);
    }
  }

  // Gives one buffer per duplicate, whoever asks first. The writer asks through
  // DuplicateDestinations and the readers through RewireToInstances, and the memo makes both name
  // the same buffer. If instance (7, dup 2) becomes buffer 31 on the first call, each later call
  // returns 31 again. Dup 0 is the original and keeps its id.
  XBuf BufferOfInstance(const BufInstance& instance) {
    if (instance.dup == 0) return instance.id;
    if (const auto it = memo_.find(instance); it != memo_.end()) return it->second;
    const auto& gen = code_.id_gen();
    XBuf made;
    if (std::holds_alternative<buffer::Buffer<buffer::DATA>>(instance.id)) {
      made = gen->NewBuffer<buffer::DATA>();
    } else if (std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(instance.id)) {
      made = gen->NewBuffer<buffer::WEIGHT>();
    } else {
      throw std::runtime_error("unsupported");
    }
    memo_.emplace(instance, made);
    // The new buffer is an original in its own right, hence dup 0, and takes over the bank chosen
    // for the duplicate. An instance without a bank throws here.
    solution_.bank_of[BufInstance{made, 0}] = solution_.bank_of.at(instance);
    return made;
  }

  // Collects the extra buffers the writer must fill, found from the reader side. Readers that were
  // given dups 0, 2 and 2 yield a single buffer: dup 0 is the destination itself, and the set
  // folds the two equal ones.
  std::set<XBuf> DuplicateDestinations(const VirtualInstruction& instr) {
    RUVO_CHECK(instructions::GetDestinations(instr).size() == 1);
    const XBuf dest = instructions::GetDestinations(instr).front();
    const auto& ledger = scheduler_.buffer_ledger();
    const XBuf& root = ledger.traits.at(dest).root;
    std::set<XBuf> result;
    // A result nobody reads has no duplicates.
    const auto readers = ledger.consumers.find(root);
    if (readers == ledger.consumers.end()) return result;
    for (const InstrId reader : readers->second) {
      // Readers are registered under the root, so one of them may read another buffer of that
      // root; only sources equal to this destination count. The reader is taken from the
      // scheduler's code, where its sources are not yet rewired.
      for (const XBuf& source : instructions::GetSources(scheduler_.code()(reader))) {
        if (source != dest) continue;
        const BufInstance& instance = instance_of_.at({reader, dest});
        if (instance.dup != 0) result.insert(BufferOfInstance(instance));
      }
    }
    return result;
  }

  // Only kinds with a duplicates list can write a second copy. Weight loads take weight buffers
  // and the others data buffers; std::get throws on a mismatch. A new kind whose result may be
  // duplicated needs a branch here.
  static void AddDuplicate(VirtualInstruction& instr, const XBuf& buf) {
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, instructions::LoadWeight>) {
            r.duplicates.push_back(std::get<buffer::Buffer<buffer::WEIGHT>>(buf));
          } else if constexpr (std::is_same_v<R, instructions::LoadTile> ||
                               std::is_same_v<R, instructions::ActRegular> ||
                               std::is_same_v<R, instructions::ActResidual> ||
                               std::is_same_v<R, instructions::Upsampling> ||
                               std::is_same_v<R, instructions::RunMaxPool>) {
            r.duplicates.push_back(std::get<buffer::Buffer<buffer::DATA>>(buf));
          } else {
            RUVO_CHECK(false) << "Cannot produced duplicated buffers" << r;
          }
        },
        instr);
  }

  // A copy of the merge per duplicate of its result, each assembling new
  // copies of the sub-tiles that their producers now also write.
  void DuplicateMerge(const MergeSubTiles& merge) {
    const std::vector<buffer::Buffer<buffer::DATA>> inputs = merge.inputs;
    const auto& gen = code_.id_gen();
    for (const XBuf& dup : DuplicateDestinations(VirtualInstruction(merge))) {
      if (dup == XBuf(merge.dest_buf)) continue;
      const auto dest = std::get<buffer::Buffer<buffer::DATA>>(dup);
      const InstrId id = gen->NewInstrId();
      MergeSubTiles copy{.dest_buf = dest, .oH = merge.oH, .oW = merge.oW, .id = id,
                         .b0 = InstrId{0}, .batch = merge.batch};
      for (const auto& input : inputs) {
        const auto sub = gen->NewBuffer<buffer::DATA>();
        const InstrId producer = scheduler_.def_use().producer.at(input);
        // Edits the producer inside the new code, so it must have been inserted already. A merge
        // of 4 sub-tiles with 2 duplicates makes 8 new buffers, two for each sub-tile.
        AddDuplicate(code_(producer), sub);
        copy.inputs.push_back(sub);
      }
      // Run inserts the original merge only after this method returns, so the copies stand
      // directly before it.
      code_.insertAt(copy, code_.end());
    }
  }

  template <class Conv>
  static Conv& ConvOf(VirtualInstruction& instruction) {
    return std::get<Conv>(instruction);
  }

  // Two passes. The first links all convolutions of a super convolution through accumulators in
  // scheduled order and notes which results leave over the interconnect. The second takes those
  // results out of the chain again and sets the reduct flags. Id 0 stands for no accumulator
  // throughout.
  void ChainAccumulators() {
    std::set<XBuf> passed_on;
    for (const auto& [sc, convs] : solution_.super_conv_order) {
      const SuperConv& super_conv = scheduler_.super_convs().at(sc);
      const bool plain = super_conv.kind == Module::CONVOLUTION;
      const auto visit_conv = [&](InstrId id, auto&& f) {
        if (plain) {
          f(std::get<Convolution>(code_(id)));
        } else {
          f(std::get<DWConvolution>(code_(id)));
        }
      };
      buffer::Buffer<buffer::ACC> prev{0};
      for (const InstrId c : convs) {
        visit_conv(c, [&](auto& conv) {
          // For destinations 4, 5 and 6 the accumulators become 0, 4 and 5, and only the first
          // convolution does not accumulate.
          conv.acc = prev;
          conv.accumulate = prev.id != 0;
          prev = conv.dest;
          if (solution_.interconnect_followers.contains(c)) passed_on.insert(conv.dest);
        });
      }
      // The activations read the destination of the last convolution in the chain, which holds the
      // complete sum.
      for (const InstrId act : super_conv.acts) {
        auto& instruction = code_(act);
        if (auto* regular = std::get_if<instructions::ActRegular>(&instruction)) {
          regular->i0_buf = prev;
        } else if (auto* residual = std::get_if<instructions::ActResidual>(&instruction)) {
          residual->i0_buf = prev;
        } else {
          throw std::logic_error("Unsupported instruction");
        }
      }
    }
    for (const auto& [sc, convs] : solution_.super_conv_order) {
      const bool plain = scheduler_.super_convs().at(sc).kind == Module::CONVOLUTION;
      buffer::Buffer<buffer::ACC> prev{0};
      for (const InstrId c : convs) {
        const auto chain = [&](auto& conv) {
          // Both tests rely on the first pass: acc still names the sender's former destination,
          // although the sender's own dest has been zeroed by now.
          const bool receives = passed_on.contains(conv.acc);
          const bool sends = passed_on.contains(conv.dest);
          if (receives && sends) {
            conv.accumulate = false;
            conv.reduct_prev = true;
            conv.reduct_next = true;
            conv.dest = {0};
            conv.acc = {0};
          } else if (sends) {
            // A sender leaves prev alone, so the chain skips it. With destinations 4, 5 and 6
            // where 5 is passed on, the second convolution ends with dest and acc 0, and the third
            // accumulates onto 4 instead of 5.
            conv.reduct_next = true;
            conv.accumulate = false;
            conv.dest = {0};
            conv.acc = {0};
          } else if (receives) {
            conv.reduct_prev = true;
            conv.acc = prev;
            conv.accumulate = prev.id != 0;
            prev = conv.dest;
          } else {
            prev = conv.dest;
          }
        };
        if (plain) {
          auto& conv = std::get<Convolution>(code_(c));
          chain(conv);
          SetGroupFields(c, conv);
          // Start value only; MarkWaitForIdle raises it where needed.
          conv.wait_for_idle = false;
        } else {
          auto& conv = std::get<DWConvolution>(code_(c));
          chain(conv);
          SetGroupFields(c, conv);
        }
      }
    }
  }

  // Inside an interconnect group the unit order decides who passes and who
  // receives partial sums.
  template <class Conv>
  void SetGroupFields(InstrId c, Conv& conv) {
    const auto group_id = solution_.interconnect_group_of.find(c);
    if (group_id == solution_.interconnect_group_of.end()) return;
    const InterconnectConvGroup& group = solution_.interconnect_groups.at(group_id->second);
    conv.interconnect_type = group.type;
    const auto index = [&](InstrId id) { return CheckedAt(solution_.non_conv_unit_of, id).id; };
    InstrId max = group.convs.front();
    InstrId min = group.convs.front();
    for (const InstrId member : group.convs) {
      if (index(member) > index(max)) max = member;
      if (index(member) < index(min)) min = member;
    }
    // For a group on units 2, 3 and 4, the convolution on unit 3 gets sync_fix 1 and wk_count 3,
    // and both passes and receives. Unit 4 gets sync_fix 0 and does not pass on; unit 2 gets 2 and
    // does not receive. For group members these flags overwrite the ones chaining set.
    const int32_t own = index(c);
    if constexpr (std::is_same_v<Conv, Convolution>) {
      conv.sync_fix = index(max) - own;
      conv.wk_count = static_cast<int32_t>(group.convs.size());
    }
    conv.reduct_next = own != index(max);
    conv.reduct_prev = own != index(min);
  }

  // A group waits for idle units unless each of its convolutions follows,
  // on its unit, a convolution of one and the same other group (or none of
  // them follows anything).
  void MarkWaitForIdle(const std::vector<InstrId>& order) {
    if (solution_.interconnect_groups.empty()) return;
    // Replays the final order per convolution unit, so the entry at place - 1 is what ran on that
    // unit just before.
    std::map<Unit, std::vector<InstrId>> on_unit;
    std::unordered_map<InstrId, size_t> place;
    for (const InstrId id : order) {
      const auto unit = solution_.non_conv_unit_of.find(id);
      if (unit == solution_.non_conv_unit_of.end()) continue;
      if (unit->second.type != Module::CONVOLUTION && unit->second.type != Module::DW_CONVOLUTION) {
        continue;
      }
      auto& list = on_unit[unit->second];
      place[id] = list.size();
      list.push_back(id);
    }
    for (const auto& [group_id, group] : solution_.interconnect_groups) {
      std::vector<InstrId> before;
      for (const InstrId conv : group.convs) {
        const size_t at = CheckedAt(place, conv);
        if (at == 0) continue;
        before.push_back(on_unit.at(CheckedAt(solution_.non_conv_unit_of, conv)).at(at - 1));
      }
      if (before.empty()) continue;
      // Fewer predecessors than members means some units start fresh while others come from
      // earlier work, so the group waits. With two members, predecessors both from group 5 need no
      // wait; one from group 5 and one from group 6, or one from no group, do.
      if (before.size() == group.convs.size()) {
        const auto first = solution_.interconnect_group_of.find(before.front());
        const bool one_group =
            first != solution_.interconnect_group_of.end() &&
            std::all_of(before.begin(), before.end(), [&](InstrId p) {
              const auto g = solution_.interconnect_group_of.find(p);
              return g != solution_.interconnect_group_of.end() && g->second == first->second;
            });
        if (one_group) continue;
      }
      // Depthwise records have no such field.
      for (const InstrId conv : group.convs) {
        if (CheckedAt(solution_.non_conv_unit_of, conv).type == Module::CONVOLUTION) {
          std::get<Convolution>(code_(conv)).wait_for_idle = true;
        }
      }
    }
  }

  Scheduler& scheduler_;
  const Partition& partition_;
  const std::map<std::tuple<InstrId, XBuf>, BufInstance>& instance_of_;
  Solution solution_;
  Scheduler::Code code_;
  // Duplicates already turned into buffers; without it, writer and reader of one duplicate would
  // get different ids.
  std::map<BufInstance, XBuf> memo_;
};

}  // namespace

// Each call uses a fresh Linearizer, so no duplicate buffers carry over from one partition to the
// next.
Scheduler::LinearCode Scheduler::Linearize(const Partition& partition) {
  return Linearizer(*this, partition).Run();
}

}  // namespace ruvo::compile::schedule

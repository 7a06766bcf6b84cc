/*
 * Gathers in one pass over the result's code everything the page draws, then hands it to a
 * ScheduleDumper. Each drawn instruction takes its span from the final replay, and that same span
 * widens the live range of every buffer it reads or writes. Super convolutions and interconnect
 * groups are added after the pass. The dumper keeps references rather than copies, so the gathered
 * inputs have to stay in place until the page is written.
 */
#include "virtual/scheduling/schedule_page.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/instruction_kind.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using Dumper = ScheduleDumper;

// A merge has no box on the page: its relatives stand in for it.
void AddDrawnRelatives(const Scheduler& scheduler, const Scheduler::Precedence& table, InstrId id,
                       std::set<InstrId>& relatives) {
  // An instruction without an entry in the table adds nothing. Where a leads to merge m, and m to
  // b and c, the successors of a become b and c; chains of merges are followed the same way, and
  // the set drops relatives reached twice. Nothing marks visited merges, so the recursion relies
  // on the table having no cycle of them.
  const auto found = table.find(id);
  if (found == table.end()) return;
  for (const InstrId other : found->second) {
    if (IsMerge(scheduler.code()(other))) {
      AddDrawnRelatives(scheduler, table, other, relatives);
    } else {
      relatives.insert(other);
    }
  }
}

void Touch(Dumper::LiveRanges& live_ranges, const buffer::XBuf& buf, const Span& span) {
  // emplace leaves an existing range alone, so the first touch stores the span and later ones only
  // widen it: 10 to 20, then 5 to 12, gives 5 to 20. The order of touches does not matter.
  const auto it = live_ranges.emplace(buf, span).first;
  it->second.start = std::min(it->second.start, span.start);
  it->second.end = std::max(it->second.end, span.end);
}

// The first bank of each kind an instruction reads or writes.
void NoteBank(const Scheduler& scheduler, const ScheduleResult& result, const buffer::XBuf& buf, InstrId id,
              Dumper::Banks& data, Dumper::Banks& weight, Dumper::Banks& acc) {
  if (const auto* a = std::get_if<buffer::Buffer<buffer::ACC>>(&buf)) {
    const auto& banks = scheduler.final_replay().list_scheduler().acc_bank();
    // emplace keeps the bank noted first when an instruction has several buffers of one kind.
    if (const auto found = banks.find(*a); found != banks.end()) acc.emplace(id, found->second);
    return;
  }
  // Accumulator buffers have returned by now; a buffer without a placement leaves no bank entry.
  const auto placed = result.buffers.find(buf);
  if (placed == result.buffers.end()) return;
  const auto [memory, bank] = BankOf(scheduler.arch(), placed->second);
  if (memory == Memory::DATA_M) data.emplace(id, bank);
  if (memory == Memory::WEIGHT_M) weight.emplace(id, bank);
}

}  // namespace

SchedulePageInputs GatherSchedulePage(const Scheduler& scheduler, const ScheduleResult& result) {
  SchedulePageInputs in;
  const Partition& replay = scheduler.final_replay();
  for (const InstrId id : result.code) {
    const instructions::VirtualInstruction& instr = result.code(id);
    if (IsMerge(instr)) {
      // Named as the writer of its buffer, which its readers keep live.
      for (const buffer::XBuf& buf : instructions::GetDestinations(instr)) in.producers[buf].push_back(id);
      continue;
    }
    const auto placed = replay.InstructionSpan().find(id);
    if (placed == replay.InstructionSpan().end()) {
      throw std::out_of_range("Instruction " + schedule::to_string(id) + " has no place in the final replay");
    }
    const Span& span = in.spans[id] = placed->second;
    // Indexing creates the set even when there are no relatives, so each drawn instruction has an
    // entry in both tables.
    AddDrawnRelatives(scheduler, scheduler.successors(), id, in.successors[id]);
    AddDrawnRelatives(scheduler, scheduler.predecessors(), id, in.predecessors[id]);
    for (const buffer::XBuf& buf : instructions::GetSources(instr)) {
      in.consumers[buf].push_back(id);
      Touch(in.live_ranges, buf, span);
      NoteBank(scheduler, result, buf, id, in.read_data, in.read_weight, in.read_acc);
    }
    for (const buffer::XBuf& buf : instructions::GetDestinations(instr)) {
      in.producers[buf].push_back(id);
      Touch(in.live_ranges, buf, span);
      NoteBank(scheduler, result, buf, id, in.write_data, in.write_weight, in.update_acc);
    }
  }
  // In id order: the table's order must not reach the page.
  std::vector<SuperConvId> ids;
  for (const auto& entry : scheduler.super_convs()) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (const SuperConvId sc : ids) in.super_convs.emplace_back(scheduler.super_convs().at(sc).convs, false);
  // entry must stay a reference: the address of convs is stored, and a loop copy would leave it
  // dangling.
  for (const auto& entry : replay.solution().interconnect_groups) {
    in.ic_groups.emplace_back(static_cast<int>(entry.second.type), &entry.second.convs);
  }
  return in;
}

ScheduleDumper MakeSchedulePage(const std::string& name, const vyn::Arch& arch,
                                const ScheduleResult& result, const SchedulePageInputs& in) {
  Dumper dumper(name, arch, result.code, in.successors, in.predecessors, in.super_convs, in.ic_groups,
                in.spans, result.unit_of);
  // All six tables share one type, so the compiler cannot catch a swap; weight comes before data
  // here, unlike in NoteBank.
  dumper.WithBufferMapping(in.read_weight, in.write_weight, in.read_data, in.write_data, in.read_acc,
                           in.update_acc);
  dumper.WithAllocation(in.live_ranges, result.buffers, in.violations, in.producers, in.consumers);
  return dumper;
}

bool WriteSchedulePage(const std::string& name, const Scheduler& scheduler, const ScheduleResult& result) {
  // Held in a named local so that it outlives the temporary dumper that refers to it.
  const SchedulePageInputs inputs = GatherSchedulePage(scheduler, result);
  return MakeSchedulePage(name, scheduler.arch(), result, inputs).Dump();
}

}  // namespace ruvo::compile::schedule

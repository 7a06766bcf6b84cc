#pragma once
// The schedule page of a real run: the conv fixture's subgraph scheduled in
// the fast mode, and everything the page draws gathered from the result and
// the final replay: spans and accumulator banks of the replay, units and
// placements of the result, the scheduler's precedence and super
// convolutions, data and weight banks of the placements, and live ranges in
// cycles from the first write to the last read. A run knows no violations.

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "virtual/buffer_accesses.h"
#include "virtual/scheduling/conv_fixture.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/schedule_dumper.h"
#include "virtual/scheduling/schedule_page_inputs.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/sequential_allocator.h"

namespace ruvo::compile::testing {

struct RealSchedulePage : SchedulePageInputs {
  using InstrId = instructions::InstrId;

  RealSchedulePage() {
    std::atomic<bool> stop{false}, error{false};
    result = rig->DoIt(stop, error);
    const schedule::Partition& replay = rig->final_replay();
    for (const InstrId id : result.code) {
      const instructions::VirtualInstruction& instr = result.code(id);
      if (std::holds_alternative<instructions::MergeSubTiles>(instr)) ++merges;
      spans[id] = replay.InstructionSpan().at(id);
      successors[id] = Relatives(rig->successors(), id);
      predecessors[id] = Relatives(rig->predecessors(), id);
      const schedule::Span& span = spans[id];
      for (const buffer::XBuf& buf : instructions::GetSources(instr)) {
        consumers[buf].push_back(id);
        Touch(buf, span);
        Bank(buf, id, read_data, read_weight, read_acc);
      }
      for (const buffer::XBuf& buf : instructions::GetDestinations(instr)) {
        producers[buf].push_back(id);
        Touch(buf, span);
        Bank(buf, id, write_data, write_weight, update_acc);
      }
    }
    std::vector<schedule::SuperConvId> ids;
    for (const auto& entry : rig->super_convs()) ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (const schedule::SuperConvId sc : ids) {
      super_convs.emplace_back(rig->super_convs().at(sc).convs, false);
    }
    for (const auto& entry : replay.solution().interconnect_groups) {
      ic_groups.emplace_back(static_cast<int>(entry.second.type), &entry.second.convs);
    }
  }

  Dumper Make(const std::string& name) const {
    return SchedulePageInputs::Make(name, rig.arch, result);
  }

  static std::set<InstrId> Relatives(const schedule::Scheduler::Precedence& table, InstrId id) {
    const auto found = table.find(id);
    return found == table.end() ? std::set<InstrId>{} : found->second;
  }

  void Touch(const buffer::XBuf& buf, const schedule::Span& span) {
    const auto it = live_ranges.emplace(buf, span).first;
    it->second.start = std::min(it->second.start, span.start);
    it->second.end = std::max(it->second.end, span.end);
  }

  // The first bank of each kind an instruction reads or writes.
  void Bank(const buffer::XBuf& buf, InstrId id, Dumper::Banks& data, Dumper::Banks& weight,
            Dumper::Banks& acc) const {
    if (const auto* a = std::get_if<buffer::Buffer<buffer::ACC>>(&buf)) {
      const auto& banks = rig.scheduler->final_replay().list_scheduler().acc_bank();
      if (banks.contains(*a)) acc.emplace(id, banks.at(*a));
      return;
    }
    const auto placed = result.buffers.find(buf);
    if (placed == result.buffers.end()) return;
    const auto [memory, bank] = schedule::BankOf(rig.arch, placed->second);
    if (memory == Memory::DATA_M) data.emplace(id, bank);
    if (memory == Memory::WEIGHT_M) weight.emplace(id, bank);
  }

  ConvFixture conv;
  SchedulerRig rig{conv.compiled.code, conv.arch};
  schedule::ScheduleResult result{{}, {}, conv.compiled.code};
  int merges = 0;
};

}  // namespace ruvo::compile::testing

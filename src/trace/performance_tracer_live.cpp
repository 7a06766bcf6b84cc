/*
 * Keeps one record per buffer instance in each memory bank and writes them as a Paraver trace. The
 * recording methods all reach their bank through BankOf, which checks the memory kind before it
 * creates anything. Dump numbers the nodes, builds the header from the record counts, then emits
 * records and row labels in one shared walk so that their numbering matches. Both texts are
 * complete before the first file is written.
 */
#include "trace/performance_tracer_live.h"

#include <sstream>
#include <stdexcept>
#include <vector>

#include "virtual/code/buffer.h"
#include "virtual/code/memory.h"

namespace ruvo::trace {
namespace {

using compile::Memory;

std::string InstanceName(const compile::schedule::BufInstance& instance) {
  std::ostringstream text;
  text << instance.id << "|" << instance.dup;
  return text.str();
}

}  // namespace

// The check stands before operator[], so a refused call leaves no empty bank behind. Otherwise the
// memory and the bank come into being on first use.
template <class Id, class Unit, class Module, bool kLive>
std::map<Id, TraceRecord>& performance_tracer_live<Id, Unit, Module, kLive>::BankOf(
    Module module, const Unit& unit) {
  if (unit.first != module) {
    throw std::invalid_argument("bank " + std::string(MemoryName(unit.first)) +
                                std::to_string(unit.second) + " recorded under memory " +
                                std::string(MemoryName(module)));
  }
  return traces[module][unit];
}

template <class Id, class Unit, class Module, bool kLive>
void performance_tracer_live<Id, Unit, Module, kLive>::AddUnit(Module module, Unit unit) {
  // The lookup alone adds the bank, and its result is not needed.
  BankOf(module, unit);
}

template <class Id, class Unit, class Module, bool kLive>
void performance_tracer_live<Id, Unit, Module, kLive>::RecordStart(Module module, Unit unit, Id id,
                                                                    int start, int application) {
  // Fetched before max_application is raised, so a call that throws does not change the header of
  // later dumps.
  auto& bank = BankOf(module, unit);
  if (application > max_application) max_application = application;
  // The end starts equal to the start, so an instance that is never ended shows with zero length.
  // The whole record is replaced, so an end recorded earlier is lost.
  bank[id] = Trace{application, start, start, 0};
}

template <class Id, class Unit, class Module, bool kLive>
void performance_tracer_live<Id, Unit, Module, kLive>::RecordEnd(Module module, Unit unit, Id id,
                                                                  int end) {
  Trace& record = BankOf(module, unit)[id];
  record.end = end;
  record.data_end = end;
}

template <class Id, class Unit, class Module, bool kLive>
void performance_tracer_live<Id, Unit, Module, kLive>::RecordDataLatency(Module module, Unit unit,
                                                                          Id id, int value) {
  BankOf(module, unit)[id].data_end = value;
}

template <class Id, class Unit, class Module, bool kLive>
bool performance_tracer_live<Id, Unit, Module, kLive>::Dump(const std::filesystem::path& dir,
                                                             int duration,
                                                             const std::optional<StateOf>& state,
                                                             TraceClock::time_point now) const {
  if (traces.empty()) throw std::out_of_range("map::at");
  const auto memories = ModulesByName(traces, &compile::MemoryName);

  // Banks are tasks numbered in name order of their memories; the header's
  // task lists follow the memories' numeric order instead.
  std::map<Unit, int64_t> node_of;
  std::string counts;
  int64_t node = 0;
  for (const Module& memory : memories) {
    ++node;
    int64_t instances = 0;
    for (const auto& [bank, records] : traces.at(memory)) {
      // A bank's key includes its memory kind, so banks with the same index in two memories stay
      // apart in this one map.
      node_of[bank] = node;
      instances += static_cast<int64_t>(records.size());
    }
    if (!counts.empty()) counts += ",";
    counts += std::to_string(instances);
  }
  int64_t used_banks = 0;
  std::string task_list;
  for (const auto& [memory, banks] : traces) {
    for (const auto& [bank, records] : banks) {
      if (records.empty()) continue;
      // The comma goes before each used bank but the first. Two banks of node 1 with 3 and 2
      // records give "3:1,2:1", which each application repeats after a bank count of 2.
      if (used_banks++ != 0) task_list += ",";
      task_list += std::to_string(records.size()) + ":" + std::to_string(node_of.at(bank));
    }
  }
  const int64_t applications = int64_t{max_application} + 1;
  std::string prv = "#Paraver (" + ParaverDate(now, true) + "):" + std::to_string(duration) + ":" +
                    std::to_string(memories.size()) + "(" + counts + "):" +
                    std::to_string(applications);
  for (int64_t a = 0; a < applications; ++a) {
    prv += ":" + std::to_string(used_banks) + "(" + task_list + ")";
  }
  prv += "\n";

  std::string cpu_rows;
  std::string task_rows;
  int64_t cpu = 0;
  int64_t task = 0;
  for (const Module& memory : memories) {
    for (const auto& [bank, records] : traces.at(memory)) {
      ++task;
      task_rows += "G" + std::string(MemoryName(bank.first)) + std::to_string(bank.second) + "\n";
      int64_t thread = 0;
      for (const auto& [instance, trace] : records) {
        // The CPU number runs on over all banks while the thread restarts at 1 in each. Two banks
        // with 2 and 1 instances give CPU, task and thread 1 1 1, 2 1 2 and 3 2 1. The state
        // function is first needed here, so a trace of empty banks does without one.
        prv += "1:" + std::to_string(++cpu) + ":" + std::to_string(int64_t{trace.application} + 1) +
               ":" + std::to_string(task) + ":" + std::to_string(++thread) + ":" +
               std::to_string(trace.start) + ":" + std::to_string(trace.end) + ":" +
               std::to_string(state.value()(instance)) + "\n";
        // Appended in the same step as the CPU count, so the nth label belongs to CPU n.
        cpu_rows += InstanceName(instance) + "\n";
      }
    }
  }
  std::string row = RowHeading("CPU", cpu) + cpu_rows + "\n" +
                    RowHeading("NODE", static_cast<int64_t>(memories.size()));
  for (const Module& memory : memories) row += std::string(MemoryName(memory)) + "\n";
  row += "\n" + RowHeading("TASK", task) + task_rows;
  return WriteTraceFiles(dir, name, prv, row);
}

// The member definitions are visible in this source only, so another set of arguments would need
// its own instantiation here.
template class performance_tracer_live<compile::schedule::BufInstance, BankUnit, Memory, true>;

}  // namespace ruvo::trace

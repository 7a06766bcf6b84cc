/*
 * Finds and completes a unit's latest record, and turns all records into the two Paraver texts.
 * Dump walks the modules in printed-name order, once to count units for the header and again to
 * number the units as CPUs from 1, so counts, CPU numbers and row labels agree. RecordStart must
 * come before RecordEnd or RecordDataLatency on a unit.
 */
#pragma once
// Members of performance_tracer, included by the source of each form only.

#include <stdexcept>

#include "trace/performance_tracer.h"

namespace ruvo::trace {

template <class Id, class Unit, class Module>
TraceRecord& performance_tracer<Id, Unit, Module>::LastRecord(Module module, const Unit& unit) {
  // Looked up with find, since operator[] would add an empty unit that later dumps would list.
  auto by_unit = traces.find(module);
  if (by_unit != traces.end()) {
    auto records = by_unit->second.find(unit);
    if (records != by_unit->second.end() && !records->second.empty()) {
      return records->second.back().second;
    }
  }
  throw std::logic_error("no trace record started on " + TraceNaming<Module>::UnitLabel(unit));
}

template <class Id, class Unit, class Module>
void performance_tracer<Id, Unit, Module>::RecordEnd(Module module, const Unit& unit, const Id&,
                                                     int end) {
  Trace& record = LastRecord(module, unit);
  // Sets both ends, so a differing data_end has to be recorded after this call.
  record.end = end;
  record.data_end = end;
}

template <class Id, class Unit, class Module>
void performance_tracer<Id, Unit, Module>::RecordDataLatency(Module module, const Unit& unit,
                                                             const Id&, int value) {
  LastRecord(module, unit).data_end = value;
}

template <class Id, class Unit, class Module>
bool performance_tracer<Id, Unit, Module>::Dump(const std::filesystem::path& dir, int duration,
                                                TraceClock::time_point now) const {
  using Naming = TraceNaming<Module>;
  if (traces.empty()) throw std::out_of_range("map::at");
  const auto modules = ModulesByName(traces, &Naming::ModuleName);

  int64_t units = 0;
  std::string counts;
  for (const Module& module : modules) {
    if (!counts.empty()) counts += ",";
    // Two modules with 2 and 1 units and a max_application of 1 give "2(2,1):2:1(3:1):1(3:1)"
    // after the duration.
    counts += std::to_string(traces.at(module).size());
    units += static_cast<int64_t>(traces.at(module).size());
  }
  const int64_t applications = int64_t{max_application} + 1;
  std::string prv = "#Paraver (" + ParaverDate(now, false) + "):" + std::to_string(duration) + ":" +
                    std::to_string(modules.size()) + "(" + counts + "):" +
                    std::to_string(applications);
  for (int64_t a = 0; a < applications; ++a) prv += ":1(" + std::to_string(units) + ":1)";
  prv += "\n";

  std::string row = RowHeading("CPU", units);
  int64_t cpu = 0;
  for (const Module& module : modules) {
    for (const auto& [unit, records] : traces.at(module)) {
      const std::string number = std::to_string(++cpu);
      row += Naming::UnitLabel(unit) + "\n";
      for (const auto& [id, trace] : records) {
        // The number stands for both CPU and thread, as the header declares one task per
        // application with a thread for each unit.
        prv += "1:" + number + ":" + std::to_string(int64_t{trace.application} + 1) + ":1:" + number +
               ":" + std::to_string(trace.start) + ":" + std::to_string(trace.end) + ":3\n";
      }
    }
  }
  row += "\n" + RowHeading("NODE", static_cast<int64_t>(modules.size()));
  for (const Module& module : modules) row += Naming::ModuleName(module) + "\n";
  return WriteTraceFiles(dir, name, prv, row);
}

}  // namespace ruvo::trace

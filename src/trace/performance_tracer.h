#pragma once
// Timed activities per execution unit, written as a Paraver trace: one state
// record per activity, one CPU row per unit, units grouped into nodes by
// their kind. A form names its kinds and units through TraceNaming.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "trace/paraver_text.h"

namespace ruvo::trace {

// Specialised per module type: static std::string ModuleName(Module) and
// static std::string UnitLabel(const Unit&).
template <class Module>
struct TraceNaming;

template <class Id, class Unit, class Module>
class performance_tracer {
 public:
  using Trace = TraceRecord;

  explicit performance_tracer(std::string name) : name(std::move(name)) {}

  // The unit is numbered and labelled in the files even without records.
  void AddUnit(Module module, Unit unit) { traces[module][unit]; }

  void RecordStart(Module module, Unit unit, Id id, int start, int application) {
    if (application > max_application) max_application = application;
    traces[module][unit].emplace_back(std::move(id), Trace{application, start, start, 0});
  }

  // Both address the unit's last record whatever the id; a unit without a
  // record throws std::logic_error naming it.
  void RecordEnd(Module module, const Unit& unit, const Id& id, int end);
  void RecordDataLatency(Module module, const Unit& unit, const Id& id, int value);

  // max_application stays, so later dumps still declare every application.
  void Reset() { traces.clear(); }

  // Writes name + ".trace.prv" and ".trace.row" into dir; duration is the
  // trace's total time. False, with a warning, when a file cannot be written.
  // Throws std::out_of_range "map::at" for a tracer without units; nothing
  // is written then.
  bool Dump(const std::filesystem::path& dir, int duration,
            TraceClock::time_point now = TraceClock::now()) const;

  int32_t max_application = 0;
  std::string name;
  std::map<Module, std::map<Unit, std::vector<std::pair<Id, Trace>>>> traces;

 private:
  Trace& LastRecord(Module module, const Unit& unit);
};

}  // namespace ruvo::trace

#pragma once
// Buffer liveness as a Paraver trace: one activity per buffer instance and
// memory bank, banks as tasks grouped into nodes by memory kind, each
// instance a thread of its bank. Nothing in the library uses it; it is there
// for diagnostics.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "trace/paraver_text.h"
#include "virtual/code/instance.h"
#include "virtual/code/memory.h"

namespace ruvo::trace {

// Id is the instance, Unit the bank (memory kind, index), Module the memory
// kind. The flag selects nothing; only the form with true exists.
template <class Id, class Unit, class Module, bool kLive>
class performance_tracer_live {
 public:
  using Trace = TraceRecord;
  using StateOf = std::function<uint64_t(const Id&)>;

  explicit performance_tracer_live(std::string name) : name(std::move(name)) {}

  // Every operation throws std::invalid_argument, changing nothing, when the
  // bank is given under a memory kind other than its own.
  void AddUnit(Module module, Unit unit);
  // Replaces an earlier record of the same instance on that bank.
  void RecordStart(Module module, Unit unit, Id id, int start, int application);
  // Both create the instance's record on that bank (all zero) when missing.
  void RecordEnd(Module module, Unit unit, Id id, int end);
  void RecordDataLatency(Module module, Unit unit, Id id, int value);

  // max_application stays, so later dumps still declare every application.
  void Reset() { traces.clear(); }

  // Writes name + ".trace.prv" and ".trace.row" into dir; state gives each
  // record's Paraver state. False, with a warning, when a file cannot be
  // written. Throws, writing nothing: std::out_of_range "map::at" for a
  // tracer without banks, std::bad_optional_access without a state function
  // when there is a record, std::bad_function_call for an empty one.
  bool Dump(const std::filesystem::path& dir, int duration, const std::optional<StateOf>& state,
            TraceClock::time_point now = TraceClock::now()) const;

  int32_t max_application = 0;
  std::string name;
  std::map<Module, std::map<Unit, std::map<Id, Trace>>> traces;

 private:
  std::map<Id, Trace>& BankOf(Module module, const Unit& unit);
};

using BankUnit = std::pair<compile::Memory, int>;

extern template class performance_tracer_live<compile::schedule::BufInstance, BankUnit,
                                              compile::Memory, true>;

using LivePerformanceTracer =
    performance_tracer_live<compile::schedule::BufInstance, BankUnit, compile::Memory, true>;

}  // namespace ruvo::trace

#pragma once
// An independent check of a replayed schedule, from the rules alone: every
// instruction but a load starts no earlier than each dependency that is not
// a load has started and delivered (start + module + data latency) and
// after each load dependency's span; instructions on one unit never overlap;
// the makespan is the last delivery or unit release of an instruction that
// is not a load. Loads without a span (counted done at cycle 0) are skipped.

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "virtual/code/instructions.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/latency_ledger.h"
#include "virtual/scheduling/solution.h"
#include "virtual/scheduling/span.h"

namespace ruvo::compile::testing {

inline std::vector<std::string> ScheduleFaults(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
    const schedule::InstructionDependency::Sets& dependencies,
    const schedule::LatencyLedger& latencies, const schedule::Solution& solution,
    const schedule::SpanTable& spans, int64_t makespan,
    bool act_overlap) {
  using instructions::InstrId;
  std::vector<std::string> faults;
  const auto fault = [&faults](const auto&... parts) {
    std::ostringstream os;
    (os << ... << parts);
    faults.push_back(os.str());
  };
  const auto is_load = [&code](InstrId id) {
    const Module m = instructions::ModuleType(code(id));
    return m == Module::LOAD_TILE || m == Module::LOAD_WEIGHT;
  };

  int64_t last = 0;
  std::map<Unit, std::vector<schedule::Span>> busy;
  for (const InstrId id : code) {
    if (is_load(id) || instructions::ModuleType(code(id)) == Module::MERGE_SUB_TILES) continue;
    const auto span = spans.find(id);
    if (span == spans.end()) {
      fault(id, " has no span");
      continue;
    }
    const auto [module, data] = latencies.at(id);
    const int64_t start = span->second.start;
    if (span->second.end != start + module - 1) fault(id, " span is not its module latency");
    const Unit unit = solution.non_conv_unit_of.find(id)->second;
    busy[unit].push_back(span->second);
    const int64_t release = unit.type == Module::ACT && act_overlap ? module + 10 : module;
    last = std::max({last, start + module + data, start + release});
    const auto deps = dependencies.find(id);
    if (deps == dependencies.end()) continue;
    for (const InstrId dep : deps->second) {
      const auto dep_span = spans.find(dep);
      if (dep_span == spans.end()) {
        if (!is_load(dep)) fault(id, " depends on unstarted ", dep);
        continue;
      }
      const auto [dep_module, dep_data] = latencies.at(dep);
      const int64_t ready = is_load(dep) ? dep_span->second.end + 1
                                         : dep_span->second.start + dep_module + dep_data;
      if (start < ready) fault(id, " starts at ", start, " before ", dep, " is ready at ", ready);
    }
  }
  for (auto& [unit, list] : busy) {
    std::sort(list.begin(), list.end(),
              [](const schedule::Span& a, const schedule::Span& b) { return a.start < b.start; });
    for (size_t i = 1; i < list.size(); ++i) {
      if (list[i].start <= list[i - 1].end) fault("overlap on unit ", int(unit.type), ".", unit.id);
    }
  }
  if (last != makespan) fault("makespan ", makespan, " but the last delivery is at ", last);
  return faults;
}

}  // namespace ruvo::compile::testing

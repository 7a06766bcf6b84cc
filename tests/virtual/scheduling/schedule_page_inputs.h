#pragma once
// What the schedule page draws besides the schedule itself, as the page
// fixtures fill it.

#include <string>
#include <vector>

#include "virtual/scheduling/schedule_dumper.h"
#include "virtual/scheduling/scheduler.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

struct SchedulePageInputs {
  using Dumper = schedule::ScheduleDumper;

  // A dumper over these and the schedule's code, units and placements;
  // banks and allocation as asked.
  Dumper Make(const std::string& name, const vyn::Arch& arch, const schedule::ScheduleResult& result,
              bool banks = true, bool live = true) const {
    Dumper dumper(name, arch, result.code, successors, predecessors, super_convs, ic_groups, spans,
                  result.unit_of);
    if (banks) {
      dumper.WithBufferMapping(read_weight, write_weight, read_data, write_data, read_acc,
                               update_acc);
    }
    if (live) dumper.WithAllocation(live_ranges, result.buffers, violations, producers, consumers);
    return dumper;
  }

  Dumper::Dependencies successors;
  Dumper::Dependencies predecessors;
  Dumper::SuperConvs super_convs;
  Dumper::IcGroups ic_groups;
  Dumper::Spans spans;
  Dumper::Banks read_weight, write_weight, read_data, write_data, read_acc, update_acc;
  Dumper::LiveRanges live_ranges;
  Dumper::Violations violations;
  Dumper::Accesses producers;
  Dumper::Accesses consumers;
};

}  // namespace ruvo::compile::testing

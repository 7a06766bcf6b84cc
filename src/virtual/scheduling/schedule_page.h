#pragma once
// The schedule page of one finished scheduling: what ScheduleDumper draws
// besides the result's code, units and placements, gathered from the
// scheduler and its final replay, and the page written from it.

#include <string>

#include "virtual/scheduling/schedule_dumper.h"

namespace ruvo::compile::schedule {

class Scheduler;
struct ScheduleResult;

struct SchedulePageInputs {
  using Dumper = ScheduleDumper;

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

// Spans and accumulator banks of the final replay, the scheduler's
// precedence and super convolutions, the replay's interconnect groups
// (pointing into the scheduler, which must outlive the inputs), data and
// weight banks of the placements, and live ranges from the first to the
// last instruction touching a buffer. A merge is drawn nowhere: its
// relatives are linked through it and it touches no live range. A finished
// run knows no violations. std::logic_error before the scheduler's DoIt
// ended; std::out_of_range naming an instruction the replay did not place
// (a spill or fill the allocation added).
SchedulePageInputs GatherSchedulePage(const Scheduler& scheduler, const ScheduleResult& result);

// A dumper over the inputs and the result, with banks and live ranges; both
// must outlive it.
ScheduleDumper MakeSchedulePage(const std::string& name, const vyn::Arch& arch,
                                const ScheduleResult& result, const SchedulePageInputs& inputs);

// Gathers and writes name + ".html" with its trace beside it, as
// ScheduleDumper::Dump does; false, with a warning, when a file cannot be
// written.
bool WriteSchedulePage(const std::string& name, const Scheduler& scheduler, const ScheduleResult& result);

}  // namespace ruvo::compile::schedule

#pragma once
// The schedule page of a real run: the conv fixture's subgraph scheduled in
// the fast mode, with what the page draws gathered from the scheduler.

#include <atomic>
#include <string>
#include <variant>

#include "virtual/scheduling/conv_fixture.h"
#include "virtual/scheduling/schedule_page.h"
#include "virtual/scheduling/scheduler_fixture.h"

namespace ruvo::compile::testing {

struct RealSchedulePage : schedule::SchedulePageInputs {
  RealSchedulePage() {
    std::atomic<bool> stop{false}, error{false};
    result = rig->DoIt(stop, error);
    static_cast<schedule::SchedulePageInputs&>(*this) = schedule::GatherSchedulePage(*rig, result);
    for (const instructions::InstrId id : result.code) {
      merges += std::holds_alternative<instructions::MergeSubTiles>(result.code(id));
    }
  }

  Dumper Make(const std::string& name) const { return schedule::MakeSchedulePage(name, rig.arch, result, *this); }

  ConvFixture conv;
  SchedulerRig rig{conv.compiled.code, conv.arch};
  schedule::ScheduleResult result{{}, {}, conv.compiled.code};
  int merges = 0;
};

}  // namespace ruvo::compile::testing

#pragma once
// The door from the compile driver into scheduling and buffer allocation:
// one call per subgraph, on the worker thread that compiles it.

#include <atomic>
#include <string>

#include "virtual/code/code.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile {

// Schedules the code on the accelerator's units and places its buffers.
// Empty code comes back as it is, with empty maps, without a scheduler.
// Otherwise iteration budgets above the int range throw
// std::invalid_argument naming the key, before any file or bar; then the
// scheduler's construction refuses an
// architecture it cannot work on (std::invalid_argument naming the field,
// see CheckSchedulableArch). Whatever the run throws passes on.
schedule::ScheduleResult ScheduleAllocate2(
    const vyn::Arch& arch, const SchedulerConfig& config,
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const std::string& name,
    schedule::ProgressBars& bars, thread_pool::ThreadPool& pool, std::atomic<bool>& stop,
    std::atomic<bool>& error);

}  // namespace ruvo::compile

#pragma once
// The door from the compile driver into scheduling and buffer allocation:
// one call per subgraph, on the worker thread that compiles it.

#include <atomic>
#include <string>

#include "virtual/code.h"
#include "virtual/instructions.h"
#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile {

// Schedules the code on the accelerator's units and places its buffers.
// Empty code comes back as it is, with empty maps, without a scheduler. The
// architecture is checked first: a unit count, bank count, bank size or
// width the scheduler divides by that is below 1, or fewer convolution (or
// depthwise, when there are any) units than act units, throws
// std::invalid_argument naming the field. Whatever the run throws passes
// on.
schedule::ScheduleResult ScheduleAllocate2(
    const vyn::Arch& arch, const SchedulerConfig& config,
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const std::string& name,
    schedule::ProgressBars& bars, thread_pool::ThreadPool& pool, std::atomic<bool>& stop,
    std::atomic<bool>& error);

// The architecture check of ScheduleAllocate2, on its own.
void CheckSchedulableArch(const vyn::Arch& arch);

}  // namespace ruvo::compile

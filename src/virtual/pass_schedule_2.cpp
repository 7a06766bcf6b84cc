/*
 * Checks the options, then builds a Scheduler for one piece of code and runs it; the stop and
 * error flags are handed to the run itself.
 */
#include "virtual/pass_schedule_2.h"

#include <stdexcept>
#include <string>

#include "scheduler_config.h"

namespace ruvo::compile {
namespace {

// The slow mode is not built yet.
void CheckAvailableOptions(const SchedulerConfig& config) {
  const auto refuse = [](const char* key) {
    throw std::invalid_argument(std::string("scheduler_config ") + key + " is not available yet");
  };
  if (config.mode == Mode::Slow) refuse("mode");
}

}  // namespace

schedule::ScheduleResult ScheduleAllocate2(
    const vyn::Arch& arch, const SchedulerConfig& config,
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const std::string& name,
    schedule::ProgressBars& bars, thread_pool::ThreadPool& pool, std::atomic<bool>& stop,
    std::atomic<bool>& error) {
  // Returns before the option check, so empty code is accepted in any mode. The empty emitter
  // takes over the input's id generator.
  if (code.size() == 0) {
    return schedule::ScheduleResult{
        {}, {}, instructions::CodeEmitter<instructions::VirtualInstruction>(code.id_gen())};
  }
  CheckAvailableOptions(config);
  schedule::Scheduler scheduler(arch, config, code, name, bars, pool);
  return scheduler.DoIt(stop, error);
}

}  // namespace ruvo::compile

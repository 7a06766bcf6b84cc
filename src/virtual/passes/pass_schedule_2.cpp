/*
 * Checks the iteration budgets and then runs the scheduler over the virtual instructions of one
 * piece of code. Empty code takes a short cut to an empty result.
 */
#include "virtual/passes/pass_schedule_2.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "config/scheduler_config.h"

namespace ruvo::compile {
namespace {

// The optimisation counts its iterations in int.
void CheckBudgets(const SchedulerConfig& config) {
  const auto check = [](const char* key, unsigned int budget) {
    // The budgets are unsigned, so with a 32-bit int 2147483647 still passes and 2147483648 throws
    // instead of turning negative in a conversion.
    if (budget > static_cast<unsigned int>(std::numeric_limits<int>::max())) {
      throw std::invalid_argument(std::string("scheduler_config ") + key + " " +
                                  std::to_string(budget) + " is above " +
                                  std::to_string(std::numeric_limits<int>::max()));
    }
  };
  check("pre_scheduling_iterations", config.pre_scheduling_iterations);
  check("main_scheduling_iterations", config.main_scheduling_iterations);
}

}  // namespace

schedule::ScheduleResult ScheduleAllocate2(
    const vyn::Arch& arch, const SchedulerConfig& config,
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const std::string& name,
    schedule::ProgressBars& bars, thread_pool::ThreadPool& pool, std::atomic<bool>& stop,
    std::atomic<bool>& error) {
  // This comes before the budget check, so empty code returns normally even with a budget that is
  // too large. The empty emitter is built from the id generator of the input code.
  if (code.size() == 0) {
    return schedule::ScheduleResult{
        {}, {}, instructions::CodeEmitter<instructions::VirtualInstruction>(code.id_gen())};
  }
  CheckBudgets(config);
  schedule::Scheduler scheduler(arch, config, code, name, bars, pool);
  return scheduler.DoIt(stop, error);
}

}  // namespace ruvo::compile

#include "virtual/pass_schedule_2.h"

namespace ruvo::compile {

schedule::ScheduleResult ScheduleAllocate2(
    const vyn::Arch& arch, const SchedulerConfig& config,
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code, const std::string& name,
    schedule::ProgressBars& bars, thread_pool::ThreadPool& pool, std::atomic<bool>& stop,
    std::atomic<bool>& error) {
  if (code.size() == 0) {
    return schedule::ScheduleResult{
        {}, {}, instructions::CodeEmitter<instructions::VirtualInstruction>(code.id_gen())};
  }
  schedule::Scheduler scheduler(arch, config, code, name, bars, pool);
  return scheduler.DoIt(stop, error);
}

}  // namespace ruvo::compile

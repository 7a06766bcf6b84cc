#include <stdexcept>

#include "virtual/scheduling/scheduler.h"

namespace ruvo::compile::schedule {

// The run's stages (first solution, optimisation, allocation) are not part
// of this build yet; nothing schedules past construction.
ScheduleResult Scheduler::DoIt(std::atomic<bool>&, std::atomic<bool>&) {
  throw std::logic_error(name_ + ": the scheduling run is not built");
}

}  // namespace ruvo::compile::schedule

#pragma once
// Ctrl+C while a compile schedules: the first interrupt asks every
// optimisation in flight to stop early with its best schedule, a second one
// ends the process. The handler is ours only while some compile schedules;
// the host's own action is back once the last one has left.

#include <atomic>

namespace ruvo::compile {

// Sets the stop flag of the open scopes and writes a notice to standard
// error; when the flag is already set it ends the process at once with
// status 2. Only async-signal-safe calls.
void signal_callback_handler(int signum);

// While alive, SIGINT runs signal_callback_handler. Scopes of concurrent
// compiles share one installation and one stop flag: the first in clears
// the flag and saves the host's action, the last out restores the action.
// Throws std::system_error when the action cannot be set.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Set by the first interrupt: the stop flag to hand to the schedulers.
  std::atomic<bool>& Stop() const;
};

}  // namespace ruvo::compile

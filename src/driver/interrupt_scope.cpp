#include "driver/interrupt_scope.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>

namespace ruvo::compile {

namespace {

// The handler takes no argument, so the flag it sets lives here; everything
// else reads it through the stop flag a scope hands out.
std::atomic<bool> early_exit{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler may only touch a lock-free flag");

constexpr char kNotice[] =
    "Caught SIGINT, will early abort the optimization process and use the current best schedule. "
    "Please wait a few minutes to let the program finish. "
    "If you want to exit the program immediately, press Ctrl+C again.\n";

std::mutex scope_mutex;
int open_scopes = 0;             // guarded by scope_mutex
struct sigaction host_action {};  // saved by the first scope in

}  // namespace

void signal_callback_handler(int) {
  if (early_exit.exchange(true)) _exit(2);
  // No logging here: an interrupted thread may hold the log's lock.
  if (write(STDERR_FILENO, kNotice, sizeof(kNotice) - 1) < 0) {
  }
}

InterruptScope::InterruptScope() {
  std::lock_guard<std::mutex> lock(scope_mutex);
  if (open_scopes == 0) {
    struct sigaction ours {};
    ours.sa_handler = signal_callback_handler;
    sigemptyset(&ours.sa_mask);
    ours.sa_flags = SA_RESTART;
    early_exit = false;
    if (sigaction(SIGINT, &ours, &host_action) != 0) {
      throw std::system_error(errno, std::generic_category(), "Cannot install the SIGINT handler");
    }
  }
  ++open_scopes;
}

InterruptScope::~InterruptScope() {
  std::lock_guard<std::mutex> lock(scope_mutex);
  if (--open_scopes == 0) sigaction(SIGINT, &host_action, nullptr);
}

std::atomic<bool>& InterruptScope::Stop() const { return early_exit; }

}  // namespace ruvo::compile

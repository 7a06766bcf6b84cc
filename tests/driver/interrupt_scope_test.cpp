/*
 * Checks how InterruptScope takes over SIGINT and gives it back. Signals and handlers belong to
 * the whole process, so each scenario runs in a child whose exit code tells which step went wrong.
 * Scopes may nest: they share one handler and one stop state, which last until the outermost scope
 * ends.
 */
#include "driver/interrupt_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace ruvo::compile {
namespace {

// volatile sig_atomic_t is the type a signal handler may portably write and the interrupted code
// read.
volatile sig_atomic_t own_handler_ran = 0;
void OwnHandler(int) { own_handler_ran = 1; }

struct sigaction Current() {
  struct sigaction now {};
  // A null new action makes this a pure query that leaves the handler in place.
  sigaction(SIGINT, nullptr, &now);
  return now;
}

// The statements run in a child; a wrong step exits with its own code.
TEST(InterruptScopeDeathTest, FirstInterruptStopsTheOptimisationsTheSecondEndsTheProcess) {
  // The threadsafe style starts the test binary again for the child, so no scope or handler from
  // another test is carried over. Code 2 must come from the second SIGINT; reaching 12 means that
  // raise returned.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const InterruptScope scope;
        if (scope.Stop()) _exit(10);
        raise(SIGINT);
        if (!scope.Stop()) _exit(11);
        raise(SIGINT);
        _exit(12);
      },
      ::testing::ExitedWithCode(2),
      "Caught SIGINT, will early abort the optimization process and use the current best schedule. "
      "Please wait a few minutes to let the program finish. "
      "If you want to exit the program immediately, press Ctrl\\+C again.");
}

TEST(InterruptScopeDeathTest, TheLastScopeOutGivesTheHostItsHandlerBackAndANewStageStartsClear) {
  // The host's handler is installed before the first scope, since that is the one to be restored.
  // The last raise must reach it: it sets own_handler_ran, and the child exits with 0.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct sigaction own {};
        own.sa_handler = OwnHandler;
        sigemptyset(&own.sa_mask);
        sigaction(SIGINT, &own, nullptr);
        {
          const InterruptScope outer;
          {
            const InterruptScope inner;  // a second compile in flight
            if (Current().sa_handler != signal_callback_handler) _exit(10);
            if ((Current().sa_flags & SA_RESTART) == 0) _exit(11);
            raise(SIGINT);
          }
          // The other compile still schedules: ours stays, and so does its stop.
          if (Current().sa_handler != signal_callback_handler) _exit(12);
          if (!outer.Stop()) _exit(14);
        }
        if (Current().sa_handler != OwnHandler) _exit(13);
        {
          const InterruptScope next;
          if (next.Stop()) _exit(15);
        }
        raise(SIGINT);
        _exit(own_handler_ran ? 0 : 16);
      },
      ::testing::ExitedWithCode(0), "Caught SIGINT");
}

}  // namespace
}  // namespace ruvo::compile

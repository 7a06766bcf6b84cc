/*
 * Checks which failure RunCompileTasks reports when several tasks throw, and how it treats the
 * shared flag. A task's own error wins over an abort that merely followed from the flag, and among
 * equals the lowest index wins, not the earliest in time. The tasks throw from pool threads, and
 * the chosen exception reaches the caller.
 */
#include "driver/compile_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <thread_pool/thread_pool.hpp>
#include <vector>

#include "support/refusal.h"
#include "virtual/scheduling/optimization_aborted.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::RefusalOf;

// Task 0 waits until the flag is up, so it always fails second.
void WaitForFlag(const std::atomic<bool>& failed) {
  while (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(RunCompileTasks, ReportsTheLowestIndexThatFailedOfItsOwn) {
  struct Case {
    const char* name;
    bool zero_aborts;  // task 0 stops because of the flag rather than failing itself
    const char* want;
  };
  const Case cases[] = {
      {"task 1 fails first, task 0 later", false, "zero"},
      {"an abort at 0, the root at 1", true, "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two workers are needed: task 0 holds one of them until task 1 has failed on the other.
    thread_pool::ThreadPool pool(2);
    std::atomic<bool> failed{false};
    std::atomic<int> ended{0};
    EXPECT_EQ(RefusalOf<std::runtime_error>([&] {
                RunCompileTasks(pool, 3, failed, [&](size_t i) {
                  ++ended;
                  if (i == 1) throw std::runtime_error("root");
                  if (i == 0) {
                    // Nothing in the test raises the flag, so this wait ends only because
                    // RunCompileTasks does so when task 1 throws.
                    WaitForFlag(failed);
                    if (c.zero_aborts) throw schedule::OptimizationAborted();
                    throw std::runtime_error("zero");
                  }
                });
              }),
              c.want);
    EXPECT_TRUE(failed);
    EXPECT_EQ(ended, 3);  // every task ran to its end before the report
  }
}

TEST(RunCompileTasks, OnlyAbortsReportTheFirstAndSuccessLeavesTheFlagDown) {
  thread_pool::ThreadPool pool(1);
  std::atomic<bool> failed{false};
  // Filled without a lock, which is fine only because the pool has a single worker.
  std::vector<size_t> order;
  RunCompileTasks(pool, 3, failed, [&](size_t i) { order.push_back(i); });
  EXPECT_FALSE(failed);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));  // one worker: index order
  // With no error of a task's own to prefer, the abort itself is rethrown. The flag can be reused
  // here because the successful run left it down.
  EXPECT_EQ(RefusalOf<schedule::OptimizationAborted>([&] {
              RunCompileTasks(pool, 2, failed, [](size_t) { throw schedule::OptimizationAborted(); });
            }),
            "aborted because of error in other thread");
}

}  // namespace
}  // namespace ruvo::compile

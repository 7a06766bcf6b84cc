/*
 * Runs indexed tasks on a pool, waits for all of them, and then picks one failure to rethrow.
 * Failures are gathered in index order, so the choice does not depend on which task finished
 * first.
 */
#include "driver/compile_tasks.h"

#include <exception>
#include <future>
#include <thread_pool/thread_pool.hpp>
#include <vector>

#include "virtual/scheduling/optimization_aborted.h"

namespace ruvo::compile {
namespace {

// Rethrowing is the way to learn the type behind an exception_ptr.
bool IsAbort(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const schedule::OptimizationAborted&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

void RunCompileTasks(thread_pool::ThreadPool& pool, size_t count, std::atomic<bool>& failed,
                     const std::function<void(size_t)>& task) {
  std::vector<std::future<void>> futures;
  futures.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    futures.push_back(pool.Submit([&task, &failed, i] {
      try {
        task(i);
      } catch (...) {
        failed = true;
        throw;
      }
    }));
  }
  // Every task has to end before anything it shares with the caller goes.
  std::vector<std::exception_ptr> failures;
  for (auto& f : futures) {
    try {
      f.get();
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  }
  // Real failures take precedence over the aborts they cause: with abort, error, abort at indices
  // 0, 1 and 2, index 1 is rethrown.
  for (const auto& failure : failures) {
    if (!IsAbort(failure)) std::rethrow_exception(failure);
  }
  if (!failures.empty()) std::rethrow_exception(failures.front());
}

}  // namespace ruvo::compile

#pragma once
// The scheduling stage's tasks, one per sub-function, and which failure the
// compile reports when several fail.

#include <atomic>
#include <cstddef>
#include <functional>

namespace thread_pool {
class ThreadPool;
}  // namespace thread_pool

namespace ruvo::compile {

// Runs task(0) ... task(count - 1) on the pool, submitted in index order, and
// returns once every one has ended. A task that throws sets `failed`, which
// stops the other tasks' optimisations with schedule::OptimizationAborted.
// Then the failure of the lowest index that is not such an abort is
// rethrown; when every failure is one, the lowest index's.
void RunCompileTasks(thread_pool::ThreadPool& pool, size_t count, std::atomic<bool>& failed,
                     const std::function<void(size_t)>& task);

}  // namespace ruvo::compile

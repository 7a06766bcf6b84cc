#pragma once
// Loops of the integer kernels run on the whole OpenMP team, or on the
// calling thread alone when they are too small to pay for a team. Never on a
// team of some other size: a team smaller than the last one makes libgomp
// end the threads it leaves out, and the next full team starts them again.

#include <omp.h>

#include <cstdint>
#include <exception>

namespace ruvo::execute::interpreter {

// The whole team for loops of at least two threads' worth of elementary
// steps (multiply-adds, stored elements), else one thread.
inline int TeamSize(int64_t steps) {
  constexpr int64_t kStepsPerThread = int64_t{1} << 20;
  return steps >= 2 * kStepsPerThread ? omp_get_max_threads() : 1;
}

// Calls f(i) for every i in [0, count), items handed to threads as they come
// free; each item costs about steps_per_item steps. An exception from f is
// rethrown once the team has joined: that of the lowest i, so which refusal
// a caller sees does not depend on thread timing.
template <typename F>
void ParallelFor(int64_t count, int64_t steps_per_item, F&& f) {
  std::exception_ptr error;
  int64_t error_at = count;
#pragma omp parallel for schedule(dynamic) num_threads(TeamSize(count * steps_per_item))
  for (int64_t i = 0; i < count; ++i) {
    try {
      f(i);
    } catch (...) {
#pragma omp critical(ruvo_parallel_for_error)
      if (i < error_at) {
        error_at = i;
        error = std::current_exception();
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace ruvo::execute::interpreter

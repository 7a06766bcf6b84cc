#pragma once
// OpenMP's thread count is process-wide: whoever changes it for one call
// owes the caller its own count back, also when the call throws.

#include <omp.h>

namespace ruvo::execute::interpreter {

// Sets the OpenMP thread count for its lifetime and restores the count it
// found when it goes.
class OmpThreadCount {
 public:
  explicit OmpThreadCount(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
  ~OmpThreadCount() { omp_set_num_threads(saved_); }
  OmpThreadCount(const OmpThreadCount&) = delete;
  OmpThreadCount& operator=(const OmpThreadCount&) = delete;

 private:
  int saved_;
};

}  // namespace ruvo::execute::interpreter

#pragma once
// The stop of an optimisation because another task of the same compile
// failed. The compile driver reports that task's failure, not this one.

#include <stdexcept>

namespace ruvo::compile::schedule {

struct OptimizationAborted : std::runtime_error {
  OptimizationAborted() : std::runtime_error("aborted because of error in other thread") {}
};

}  // namespace ruvo::compile::schedule

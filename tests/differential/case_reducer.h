#pragma once
// Shrinks a failing case while it keeps its outcome (and, for a refusal,
// an internal refusal or an abort, its normalised message): the options
// toward the plainest road, the model to the fewest and plainest layers.
// Every probe runs in a child process under the time limit, as `run` does;
// the smallest case found is printed as the FloatModel calls a test pastes,
// with its architecture and configuration.

#include <cstdint>
#include <string>

#include "differential/case_runner.h"

namespace ruvo::differential {

struct ReducePlan {
  uint64_t seed = 0;
  // The options to start from, when not the seed's.
  OptionOverrides start;
  int timeout_seconds = 120;
  // Probing stops after this long; the smallest case so far is printed.
  double minutes = 30;
};

// 0 when the case failed and was printed, 1 when it ended EQUAL.
// `self` is the path of this executable.
int ReduceCase(const ReducePlan& plan, const std::string& self);

}  // namespace ruvo::differential

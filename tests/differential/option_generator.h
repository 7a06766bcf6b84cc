#pragma once
// Random valid compile options from a seed: one of the 17 presets and a
// configuration over the tile limits, the accumulator limits, batch
// cutting, legacy and region cutting, Fast and Slow scheduling on small
// budgets, partitions, workers, sharing, wide and interconnect modes and
// allocation-aware scheduling.

#include <cstdint>
#include <string>

#include "differential/model_generator.h"

namespace ruvo::differential {

struct GeneratedOptions {
  std::string arch;
  // Everything but the `target` line and `compiler_workers`.
  std::string config;
  unsigned workers = 1;
  // Set for the cases that also compile with another worker count and
  // compare the artefacts; 0 when the case does not.
  unsigned other_workers = 0;
};

GeneratedOptions GenerateOptions(uint64_t seed, const GeneratedModel& model);

// The configuration text for a target with `workers` workers.
std::string ConfigFor(const GeneratedOptions& options, const std::string& target, unsigned workers);

}  // namespace ruvo::differential

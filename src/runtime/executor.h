#pragma once
// The runner of one compiled artefact; one implementation per target family.

#include <string>
#include <vector>

#include "executor_metrics.h"

namespace ruvo::execute {

class Executor {
 public:
  virtual ~Executor() = default;
  // buffers: one pointer per model input in input order, then one per output.
  virtual ExecutorMetrics Run(const std::string& function, std::vector<void*>& buffers) const = 0;
};

}  // namespace ruvo::execute

#pragma once
// The accelerator target. This build is for hosts without the accelerator,
// so a run always refuses.

#include "runtime/executor.h"

namespace ruvo::execute {

class IpExecutor : public Executor {
 public:
  // Throws std::runtime_error.
  ExecutorMetrics Run(const std::string& function, std::vector<void*>& buffers) const override;
};

}  // namespace ruvo::execute

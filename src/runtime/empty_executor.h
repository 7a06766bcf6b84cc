#pragma once
// Runs a model without computation: its one output is a copy of an input.

#include "artefact/io_area.h"
#include "runtime/executor.h"

namespace ruvo::execute {

class EmptyExecutor : public Executor {
 public:
  explicit EmptyExecutor(compile::Identity identity) : identity_(identity) {}

  // Copies identity.bytes from buffers[source] to buffers[destination]. Throws
  // std::out_of_range for an index outside the buffers (source tested first)
  // and std::invalid_argument for a negative byte count or a null buffer.
  ExecutorMetrics Run(const std::string& function, std::vector<void*>& buffers) const override;

 private:
  compile::Identity identity_;
};

}  // namespace ruvo::execute

#pragma once
// Execute entry points: read a compiled artefact into the executor of its
// target and run it on the caller's buffers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "executor_metrics.h"
#include "runtime/executor.h"

namespace ruvo::execute {

// Builds the executor the artefact's target names. Throws std::runtime_error
// "Error: Deserialization: ..." for bytes that do not read and "Error: target
// is not supported" for a target that cannot run ("Quantizer" among them),
// and for an interpreter artefact what creating its interpreter throws
// (std::invalid_argument for a graph it cannot run, an unknown compatibility
// mode, or more than the interpreter's memory limit, refused before the
// arrays are allocated); a "VerilatorSimulator" artefact cut into batches or
// with a negative clock is refused with std::invalid_argument.
std::unique_ptr<Executor> CreateExecutor(const std::vector<uint8_t>& artefact);

// Runs `executor` on `buffers`: one pointer per model input in input order,
// then one per model output. Throws std::invalid_argument on a null executor.
ExecutorMetrics Execute(const Executor* executor, const std::string& function,
                        std::vector<void*>& buffers);

// CreateExecutor, then Execute; the executor lives for this call only.
ExecutorMetrics Execute(const std::vector<uint8_t>& artefact, const std::string& function,
                        std::vector<void*>& buffers);

}  // namespace ruvo::execute

#pragma once
// Runs an "Interpreter" or "InterpreterHw" artefact on the reference
// interpreter.

#include <memory>

#include "config/ccfg_enums.h"
#include "interpreter/interpreter.h"
#include "interpreter/interpreter_buffer.h"
#include "runtime/executor.h"

namespace ruvo::execute {

class InterpreterExecutor : public Executor, public ruvo::interpreter::Interpreter_ {
 public:
  // Requires a module of exactly one function; throws std::runtime_error
  // otherwise, and what the interpreter's creation throws.
  InterpreterExecutor(compile::ExecutionTarget target, ir::InternalModule module,
                      interpreter::CompatibilityMode mode);

  // Runs the module's one function whatever the name; reports
  // "profiling_runtime".
  ExecutorMetrics Run(const std::string& function, std::vector<void*>& buffers) const override;

  std::optional<ruvo::interpreter::InterpreterBuffer> GetInterpreterBuffer(
      const std::string& id) const override;
  std::vector<ruvo::interpreter::InterpreterNodeInfo> GetInterpreterNodeList() const override;

 private:
  compile::ExecutionTarget target_;
  ir::InternalModule module_;
  // Run is const for callers; the interpreter's arrays and timing change.
  std::unique_ptr<interpreter::Interpreter> interpreter_;
};

}  // namespace ruvo::execute

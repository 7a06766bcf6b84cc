/*
 * Checks that a module holds exactly one function, builds an interpreter for it at construction
 * and forwards runs and inspection calls to that interpreter. The interpreter persists between
 * runs, so later calls work on the same object.
 */
#include "runtime/interpreter_executor.h"

#include <stdexcept>

namespace ruvo::execute {
namespace {

const ir::InternalModule& RequireOneFunction(const ir::InternalModule& module) {
  // An empty module is refused as well, which lets the constructor dereference begin() without a
  // test of its own.
  if (module.functions.size() != 1) {
    throw std::runtime_error("Check failed: mod.functions.size() == 1 (" +
                             std::to_string(module.functions.size()) +
                             " vs. 1) Received more than 1 Module Function");
  }
  return module;
}

}  // namespace

InterpreterExecutor::InterpreterExecutor(compile::ExecutionTarget target, ir::InternalModule module,
                                         interpreter::CompatibilityMode mode)
    : target_(target), module_(std::move(module)) {
  // Reads the member, because the parameter has been moved from. The bound name and graph refer
  // into module_ and are not copies.
  const auto& [name, graph] = *RequireOneFunction(module_).functions.begin();
  interpreter_ = interpreter::CreateInterpreter(graph, name, target_, mode);
}

ExecutorMetrics InterpreterExecutor::Run(const std::string& /*function*/,
                                         std::vector<void*>& buffers) const {
  interpreter_->Run(buffers);
  ExecutorMetrics metrics;
  // Read after Run, so that the figure can include the run just made.
  metrics.Add("profiling_runtime", interpreter_->GetProfilingRuntime());
  return metrics;
}

std::optional<ruvo::interpreter::InterpreterBuffer> InterpreterExecutor::GetInterpreterBuffer(
    const std::string& id) const {
  return interpreter_->GetInterpreterBuffer(id);
}

std::vector<ruvo::interpreter::InterpreterNodeInfo> InterpreterExecutor::GetInterpreterNodeList() const {
  return interpreter_->GetInterpreterNodeList();
}

}  // namespace ruvo::execute

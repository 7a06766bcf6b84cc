/*
 * Turns artefact bytes into the executor their leading target value selects, then runs a named
 * function on raw buffer pointers. CreateExecutor either reads the remaining fields itself or
 * hands the whole artefact to a form reader, and the byte overload of Execute builds, runs and
 * drops an executor in one call.
 */
#include "hv_execute.h"

#include <stdexcept>

#include "artefact/artefact_stream.h"
#include "config/ccfg_enums.h"
#include "hv_pass_to_ip.h"
#include "ir/stored_graph.h"
#include "runtime/empty_executor.h"
#include "runtime/interpreter_executor.h"
#include "runtime/ip_executor.h"
#include "runtime/sim_executor.h"
#include "runtime/verilator_sim_executor.h"

namespace ruvo::execute {

using compile::ExecutionTarget;

std::unique_ptr<Executor> CreateExecutor(const std::vector<uint8_t>& artefact) {
  compile::ArtefactReader reader(artefact);
  const auto target = reader.Read<ExecutionTarget>();
  switch (target) {
    case ExecutionTarget::Interpreter:
    case ExecutionTarget::InterpreterHw: {
      // Read in its own statement because the mode precedes the module in the stream and C++
      // leaves the order of argument evaluation open.
      const auto mode = static_cast<interpreter::CompatibilityMode>(reader.Read<uint32_t>());
      return std::make_unique<InterpreterExecutor>(target, reader.Read<ir::InternalModule>(), mode);
    }
    case ExecutionTarget::Empty:
      return std::make_unique<EmptyExecutor>(compile::ForEmpty(artefact));
    case ExecutionTarget::IP:
      compile::ForIP(artefact);  // must be well formed even though it never runs
      return std::make_unique<IpExecutor>();
    case ExecutionTarget::VerilatorSimulator: {
      // These two reads advance only this reader; ForIP starts again at the first byte and skips
      // the same two fields.
      const auto model = reader.Read<int32_t>();
      const auto freq_mhz = reader.Read<int32_t>();
      return std::make_unique<VerilatorSimExecutor>(model, freq_mhz, compile::ForIP(artefact));
    }
    case ExecutionTarget::Simulator:
      return std::make_unique<SimExecutor>(compile::ForSim(artefact));
    // Leaves the switch to end in the same error as a value no case names.
    case ExecutionTarget::Quantizer:
      break;
  }
  throw std::runtime_error("Error: target is not supported");
}

ExecutorMetrics Execute(const Executor* executor, const std::string& function,
                        std::vector<void*>& buffers) {
  if (executor == nullptr) throw std::invalid_argument("Check failed: 'executor' Must be non NULL");
  return executor->Run(function, buffers);
}

ExecutorMetrics Execute(const std::vector<uint8_t>& artefact, const std::string& function,
                        std::vector<void*>& buffers) {
  const auto executor = CreateExecutor(artefact);
  return Execute(executor.get(), function, buffers);
}

}  // namespace ruvo::execute

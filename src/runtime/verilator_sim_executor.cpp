/*
 * Runs an artefact's function through the Verilator-based simulation runner and converts the total
 * cycles into metrics. The constructor rejects modules and clocks that Run could not report on
 * correctly; Run then builds a new runner per call from the stored settings.
 */
#include "runtime/verilator_sim_executor.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "config/ccfg_enums.h"
#include "runtime/function_lookup.h"
#include "runtime/hv_verilator_simulate.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::execute {

VerilatorSimExecutor::VerilatorSimExecutor(int32_t verilator_sim_arch, int32_t sim_freq_mhz, IpModule module)
    : verilator_sim_arch_(verilator_sim_arch), sim_freq_mhz_(sim_freq_mhz), module_(std::move(module)) {
  // Factors of 1 and below pass; 2 would already leave batches after the first without output.
  if (module_.batch_cutting_factor > 1) {
    throw std::invalid_argument("VerilatorSimulator runs whole batches only; the artefact is cut into " +
                                std::to_string(module_.batch_cutting_factor));
  }
  if (sim_freq_mhz_ < 0) {
    throw std::invalid_argument("VerilatorSimulator clock of " + std::to_string(sim_freq_mhz_) + " MHz");
  }
}

ExecutorMetrics VerilatorSimExecutor::Run(const std::string& function, std::vector<void*>& buffers) const {
  // Parsed before the function lookup, so an unusable architecture text is reported even when the
  // function name is unknown too.
  const vyn::Arch arch = vyn::Arch::FromString(module_.arch).value();
  // The buffers go in at construction, and afterwards the runner is asked only for its cycle
  // total.
  const sim::VerilatorSimRunner runner(arch, function, FunctionNamed(module_.functions, function), buffers,
                                       static_cast<compile::VerilatorSimulationArch>(verilator_sim_arch_),
                                       module_.area_qtz_info, "cycles_on_state", "state_realtime_log", "");
  return GetSimMetrics(runner.GetTotalSimCycles(), static_cast<uint64_t>(sim_freq_mhz_));
}

}  // namespace ruvo::execute

/*
 * Simulates one named function of an artefact per call and turns its cycle count into metrics. The
 * constructor checks the module and prepares each function once; Run looks the function up, builds
 * a fresh runner around the stored preparation and only reads members.
 */
#include "runtime/sim_executor.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "hv_simulate.h"
#include "runtime/function_lookup.h"
#include "runtime/reference_data.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::execute {

SimExecutor::SimExecutor(SimModule module) : module_(std::move(module)) {
  if (module_.sim_freq_mhz < 0) {
    throw std::invalid_argument("Simulator clock of " + std::to_string(module_.sim_freq_mhz) + " MHz");
  }
  if (module_.batch_cutting_factor < 1) {
    throw std::invalid_argument("Simulator artefact with a batch cutting factor of " +
                                std::to_string(module_.batch_cutting_factor));
  }
  // Built from the member, not the moved-from parameter, because the results point into its
  // functions. The keys match module_.functions, so a name that passes the lookup in Run is found
  // here too.
  for (const auto& [name, function] : module_.functions) prepared_.emplace(name, sim::detail::Prepare(function));
}

ExecutorMetrics SimExecutor::Run(const std::string& function, std::vector<void*>& buffers) const {
  const vyn::Arch arch = vyn::Arch::FromString(module_.arch).value();
  // Stays empty, so the runner gets no arrays to compare tiles with.
  const ReferenceData reference;
  // Looked up first: its refusal logs the functions held.
  const sim::Function& named = FunctionNamed(module_.functions, function);
  sim::SimRunner runner(arch, named, prepared_.at(function), reference.GetReferenceData(), reference.shapes,
                        module_.batch_cutting_factor);
  const int64_t cycles = runner.Run(buffers, function);
  // The constructor refused negative clocks, so this cast cannot wrap; a clock of 0 does get
  // through.
  return GetSimMetrics(static_cast<uint64_t>(cycles), static_cast<uint64_t>(module_.sim_freq_mhz));
}

}  // namespace ruvo::execute

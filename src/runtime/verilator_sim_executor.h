#pragma once
// The "VerilatorSimulator" target: each run hands the artefact's function to
// the external simulation library its model names and reports the cycles.

#include <cstdint>

#include "artefact/ip_function.h"
#include "runtime/executor.h"

namespace ruvo::execute {

class VerilatorSimExecutor : public Executor {
 public:
  // Throws std::invalid_argument for a batch cutting factor above 1 (a run
  // covers the first batch only) and for a negative clock.
  VerilatorSimExecutor(int32_t verilator_sim_arch, int32_t sim_freq_mhz, IpModule module);

  // Throws std::bad_optional_access for an unusable architecture text,
  // std::out_of_range "map::at" for a function the artefact does not hold,
  // and what the simulation runner throws.
  ExecutorMetrics Run(const std::string& function, std::vector<void*>& buffers) const override;

 private:
  int32_t verilator_sim_arch_;
  int32_t sim_freq_mhz_;
  IpModule module_;
};

}  // namespace ruvo::execute

#pragma once
// The "Simulator" target: each run simulates the artefact's function on a new
// cycle simulator and reports the cycles.

#include <map>
#include <string>

#include "artefact/sim_function.h"
#include "runtime/executor.h"
#include "sim/prepared_code.h"

namespace ruvo::execute {

class SimExecutor : public Executor {
 public:
  // Throws std::invalid_argument for a negative clock and for a batch cutting
  // factor below 1 (a run would write nothing).
  explicit SimExecutor(SimModule module);
  // The prepared code points into the module.
  SimExecutor(const SimExecutor&) = delete;
  SimExecutor& operator=(const SimExecutor&) = delete;

  // Throws std::bad_optional_access for an unusable architecture text,
  // std::out_of_range "map::at" for a function the artefact does not hold,
  // and what the simulation throws. Runs share nothing: several threads may
  // run one executor at once.
  ExecutorMetrics Run(const std::string& function, std::vector<void*>& buffers) const override;

 private:
  SimModule module_;
  std::map<std::string, sim::detail::PreparedFunction> prepared_;  // by function name
};

}  // namespace ruvo::execute

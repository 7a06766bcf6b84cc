#pragma once
// Runs one function of a "Simulator" artefact on the cycle simulator: the
// inputs are placed in the external data image, every subgraph is simulated
// cycle by cycle, and the outputs are read back into the caller's buffers.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "artefact/sim_function.h"
#include "ir/types.h"
#include "sim/prepared_code.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::sim {

class SimRunner {
 public:
  // reference_data maps a tensor id to the caller's reference bytes (which
  // must outlive the runner), reference_shapes to their shapes; loaded tiles
  // and act outputs of a named tensor are compared with them. Act outputs
  // are laid out in blocks of the architecture's channels, each block pixel
  // by pixel: such an array holds the shape's elements with the channel
  // dimension rounded up to a multiple of the channels. Each of the `iterations` runs
  // moves one batch chunk.
  //
  // Throws std::invalid_argument for fewer than one iteration, a negative
  // dim, offset, spill size or identity byte count, an area with dims beyond
  // the fourth or more than one quantisation pair, areas or identities that
  // move different byte counts of one buffer per iteration, and an external
  // data image beyond 2^31 - 1 bytes; std::out_of_range for an area of fewer than
  // four dims or one reaching past the image; what the simulator throws for
  // an unusable architecture.
  //
  // The runner reads `function` where it is, so it must outlive the runner;
  // a temporary is refused at compile time.
  SimRunner(const vyn::Arch& arch, const Function& function,
            const std::map<std::string, const void*>& reference_data,
            const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations);
  // The same with `function` already prepared (detail::Prepare), for callers
  // that run it often; `prepared` must outlive the runner too.
  SimRunner(const vyn::Arch& arch, const Function& function, const detail::PreparedFunction& prepared,
            const std::map<std::string, const void*>& reference_data,
            const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations);
  SimRunner(const vyn::Arch& arch, Function&& function,
            const std::map<std::string, const void*>& reference_data,
            const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations) = delete;
  SimRunner(const vyn::Arch& arch, const Function& function, detail::PreparedFunction&& prepared,
            const std::map<std::string, const void*>& reference_data,
            const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations) = delete;
  ~SimRunner();
  SimRunner(const SimRunner&) = delete;
  SimRunner& operator=(const SimRunner&) = delete;

  // Runs all iterations on `buffers` (model inputs in input order, then
  // outputs; floats for a quantised area, bytes otherwise, each holding its
  // tensor for all iterations, one chunk per iteration however many areas
  // read it; a pass-through output of a quantised input comes back
  // quantised and dequantised) and returns the simulated cycle, counted from
  // the runner's construction. Buffer indices outside `buffers` and null
  // buffers are refused (std::out_of_range, std::invalid_argument) before
  // anything is copied. A locked program throws std::runtime_error
  // "Simulation locked in subgraph <i> at cycle <c>" after the locked-state
  // report on standard error; the locked iteration's outputs are not written.
  // `name` is not used.
  int64_t Run(const std::vector<void*>& buffers, const std::string& name);

  // Dumps the external images before and after every subgraph, and with
  // `transactions` the per-lane transaction traces, into dir/<prefix>_<i>.
  void TraceBufferState(const std::filesystem::path& dir, const std::string& prefix,
                        bool transactions);
  // Sets the dump directory and prefix only.
  void SetTraceDir(const std::filesystem::path& dir, const std::string& prefix);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace ruvo::sim

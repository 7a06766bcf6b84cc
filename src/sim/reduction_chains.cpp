// Reduction chains: chained convolution units start, complete and release as
// one.

#include <stdexcept>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

void Simulator::StartReductionChains() {
  for (const auto& [unit, module] : modules_) {
    if (!module.queue.empty() && ReductChainPosition(module.queue.front().instruction) != 0) {
      throw std::logic_error("not built");
    }
  }
}

}  // namespace ruvo::sim::detail

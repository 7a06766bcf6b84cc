/*
 * Refuses each run by throwing, without looking at the function name or touching the caller's
 * buffers.
 */
#include "runtime/ip_executor.h"

#include <stdexcept>

namespace ruvo::execute {

ExecutorMetrics IpExecutor::Run(const std::string& /*function*/, std::vector<void*>& /*buffers*/) const {
  throw std::runtime_error(
      "Attempted to launch IP execution but ruvo-vyn library is built for CPU only targets.");
}

}  // namespace ruvo::execute

/*
 * Stands in for a model run by moving bytes from one caller buffer to another, once both indices
 * and the byte count have passed their checks.
 */
#include "runtime/empty_executor.h"

#include <cstring>
#include <stdexcept>

namespace ruvo::execute {
namespace {

void* BufferAt(std::vector<void*>& buffers, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= buffers.size()) {
    throw std::out_of_range("Empty executor: buffer index " + std::to_string(index) +
                            " is outside the " + std::to_string(buffers.size()) + " buffers given");
  }
  if (buffers[index] == nullptr) {
    throw std::invalid_argument("Empty executor: buffer " + std::to_string(index) + " is null");
  }
  return buffers[index];
}

}  // namespace

ExecutorMetrics EmptyExecutor::Run(const std::string& /*function*/, std::vector<void*>& buffers) const {
  const void* source = BufferAt(buffers, identity_.source);
  void* destination = BufferAt(buffers, identity_.destination);
  if (identity_.bytes < 0) {
    throw std::invalid_argument("Empty executor: negative byte count " + std::to_string(identity_.bytes));
  }
  // The two indices may name the same or overlapping memory, which memcpy does not allow. The
  // count is known to be non-negative here, so the cast cannot turn it into a huge size.
  std::memmove(destination, source, static_cast<size_t>(identity_.bytes));
  return ExecutorMetrics{};
}

}  // namespace ruvo::execute

#pragma once
// Run metrics of an executor: metric name to an unsigned 64-bit value,
// printed in name order.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace ruvo::execute {

class ExecutorMetrics {
 public:
  ExecutorMetrics() = default;
  // Metrics holding "elapsed_latency" only.
  explicit ExecutorMetrics(uint64_t elapsed_latency);
  virtual ~ExecutorMetrics() = default;
  ExecutorMetrics(const ExecutorMetrics&) = default;
  ExecutorMetrics& operator=(const ExecutorMetrics&) = default;

  // Sets a metric, replacing an earlier value of the same name.
  void Add(std::string name, uint64_t value);
  void Add(const std::vector<std::pair<std::string, uint64_t>>& entries);

  // name=value entries joined by ",", in ascending name order.
  std::string AsString() const;

  const std::map<std::string, uint64_t>& values() const { return values_; }

 private:
  std::map<std::string, uint64_t> values_;
};

// Cycle count, clock and simulated time in whole microseconds; a clock of 0
// reports a time of 0 rather than dividing by zero.
ExecutorMetrics GetSimMetrics(uint64_t cycles, uint64_t freq_mhz);

}  // namespace ruvo::execute

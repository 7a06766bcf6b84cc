/*
 * Collects named counters in a sorted map and renders them as text, with a helper that derives
 * simulated time from a cycle count.
 */
#include "executor_metrics.h"

namespace ruvo::execute {

ExecutorMetrics::ExecutorMetrics(uint64_t elapsed_latency) { Add("elapsed_latency", elapsed_latency); }

void ExecutorMetrics::Add(std::string name, uint64_t value) { values_[std::move(name)] = value; }

// Entries are applied in order, so the last of several equal names wins.
void ExecutorMetrics::Add(const std::vector<std::pair<std::string, uint64_t>>& entries) {
  for (const auto& [name, value] : entries) Add(name, value);
}

std::string ExecutorMetrics::AsString() const {
  std::string text;
  for (const auto& [name, value] : values_) {
    if (!text.empty()) text += ",";
    text += name + "=" + std::to_string(value);
  }
  return text;
}

ExecutorMetrics GetSimMetrics(uint64_t cycles, uint64_t freq_mhz) {
  ExecutorMetrics metrics;
  // A clock in MHz is cycles per microsecond; the division truncates, so 1999 cycles at 1000
  // report 1.
  metrics.Add({{"total_sim_cycles", cycles},
               {"freq_mhz", freq_mhz},
               {"sim_time_us", freq_mhz == 0 ? 0 : cycles / freq_mhz}});
  return metrics;
}

}  // namespace ruvo::execute

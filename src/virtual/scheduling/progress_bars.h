#pragma once
// The console display of one compile's scheduling progress: one bar per stage
// of every subgraph, added by the subgraph tasks while they run in parallel.
// The holder owns every bar until it is destroyed; bars are never removed and
// never move, so an index and a reference stay valid for the whole compile.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "virtual/scheduling/progress_bar.h"

namespace ruvo::compile::schedule {

class ProgressBars {
 public:
  ProgressBars() = default;
  ProgressBars(const ProgressBars&) = delete;
  ProgressBars& operator=(const ProgressBars&) = delete;

  // The index of the new bar: 0 for the first of this holder, then in the
  // order in which the calls take the holder's lock.
  uint64_t AddProgressBar(std::string name, uint64_t total, bool show_percentage);

  // Throws std::out_of_range for an index this holder did not give.
  ProgressBar& operator[](uint64_t index);
  uint64_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<ProgressBar>> bars_;
};

}  // namespace ruvo::compile::schedule

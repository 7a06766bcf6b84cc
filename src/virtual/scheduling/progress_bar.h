#pragma once
// One console bar of scheduling progress, as its stage created it: the text
// before the bar, the progress that fills it and whether it shows a
// percentage.

#include <cstdint>
#include <string>
#include <utility>

namespace ruvo::compile::schedule {

class ProgressBar {
 public:
  ProgressBar(std::string prefix, uint64_t max_progress, bool show_percentage)
      : prefix_(std::move(prefix)), max_progress_(max_progress), show_percentage_(show_percentage) {}

  const std::string& prefix() const { return prefix_; }
  uint64_t max_progress() const { return max_progress_; }
  bool show_percentage() const { return show_percentage_; }

 private:
  std::string prefix_;
  uint64_t max_progress_;
  bool show_percentage_;
};

}  // namespace ruvo::compile::schedule

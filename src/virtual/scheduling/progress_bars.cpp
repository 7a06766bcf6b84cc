#include "virtual/scheduling/progress_bars.h"

namespace ruvo::compile::schedule {

uint64_t ProgressBars::AddProgressBar(std::string name, uint64_t total, bool show_percentage) {
  auto bar = std::make_unique<ProgressBar>(std::move(name), total, show_percentage);
  std::lock_guard<std::mutex> lock(mutex_);
  bars_.push_back(std::move(bar));
  return bars_.size() - 1;
}

ProgressBar& ProgressBars::operator[](uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return *bars_.at(index);
}

uint64_t ProgressBars::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bars_.size();
}

}  // namespace ruvo::compile::schedule

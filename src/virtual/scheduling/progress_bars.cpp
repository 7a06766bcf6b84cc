/*
 * Owns the bars of one display and writes them to a stream, redrawn in place or as one line per
 * completed bar. AddProgressBar and Draw hold both locks, mutex_ first, so the bars and the
 * drawing state change together. DrawIfDue checks the time of the last drawing and then hands over
 * to Draw.
 */
#include "virtual/scheduling/progress_bars.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace ruvo::compile::schedule {

ProgressBars::ProgressBars() : ProgressBars(std::cout, isatty(fileno(stdout)) != 0) {}

ProgressBars::ProgressBars(std::ostream& out, bool terminal,
                           std::chrono::steady_clock::duration redraw_interval)
    : out_(out), terminal_(terminal), redraw_interval_(redraw_interval) {}

uint64_t ProgressBars::AddProgressBar(std::string name, uint64_t total, bool show_percentage,
                                      ProgressBar::Remaining remaining) {
  auto bar = std::make_unique<ProgressBar>(std::move(name), total, show_percentage, remaining);
  // Set before the bar enters bars_, so no thread can reach a bar without its display.
  bar->display_ = this;
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> display(display_mutex_);
  bars_.push_back(std::move(bar));
  reported_.push_back(false);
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

void ProgressBars::DrawIfDue() {
  {
    // The inner scope releases display_mutex_ before Draw, which locks it again after mutex_;
    // holding on would deadlock.
    std::lock_guard<std::mutex> display(display_mutex_);
    if (drawn_at_ && std::chrono::steady_clock::now() - *drawn_at_ < redraw_interval_) return;
  }
  Draw();
}

void ProgressBars::Draw() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::lock_guard<std::mutex> display(display_mutex_);
  drawn_at_ = std::chrono::steady_clock::now();
  if (terminal_) {
    // The cursor rests below the last bar: with 3 lines drawn and a fourth bar added, it goes up 3
    // and writes 4.
    if (drawn_lines_ > 0) out_ << "\033[" << drawn_lines_ << "A";
    for (const auto& bar : bars_) out_ << "\r" << bar->Line(true) << "\033[K\n";
    drawn_lines_ = bars_.size();
  } else {
    for (size_t i = 0; i < bars_.size(); ++i) {
      if (reported_[i] || !bars_[i]->is_completed()) continue;
      out_ << bars_[i]->Line(false) << "\n";
      reported_[i] = true;
    }
  }
  out_.flush();
}

}  // namespace ruvo::compile::schedule

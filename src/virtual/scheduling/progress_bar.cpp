/*
 * Keeps the state of one progress bar and renders it as a line of text. Setters, getters and Line
 * take the same mutex, so workers may update a bar while it is being drawn. print_progress holds
 * no lock of its own and hands over to the display, if there is one.
 */
#include "virtual/scheduling/progress_bar.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "virtual/scheduling/progress_bars.h"

namespace ruvo::compile::schedule {
namespace {

constexpr uint64_t kWidth = 50;

// "05m:07s", with hours in front from the first hour on.
std::string Duration(std::chrono::nanoseconds time) {
  // Whole seconds, cut and not rounded: 59.9 s gives 00m:59s, and 3725 s gives 01h:02m:05s.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time).count();
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%02lldh:%02lldm:%02llds",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%02lldm:%02llds", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::string prefix, uint64_t max_progress, bool show_percentage,
                         Remaining remaining)
    : prefix_(std::move(prefix)),
      show_percentage_(show_percentage),
      remaining_(remaining),
      max_progress_(max_progress) {}

uint64_t ProgressBar::max_progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_progress_;
}

uint64_t ProgressBar::progress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

bool ProgressBar::is_completed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

// Any value is taken, even a lower one or one above the maximum; Line caps the share it draws.
void ProgressBar::set_progress(uint64_t progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  progress_ = progress;
}

void ProgressBar::set_max_progress(uint64_t max_progress) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_progress_ = max_progress;
}

void ProgressBar::set_postfix_text(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  postfix_ = std::move(text);
}

void ProgressBar::tick() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++progress_;
}

void ProgressBar::mark_as_completed() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first call stops the clock, so repeats don't stretch the elapsed time. The count
  // stays as it is: a bar completed at 30 of 100 still shows 30%.
  if (!completed_) end_ = std::chrono::steady_clock::now();
  completed_ = true;
}

void ProgressBar::print_progress() {
  // The display takes every bar's lock in turn: this one must be free.
  if (display_ == nullptr) return;
  if (is_completed()) {
    display_->Draw();
  } else {
    display_->DrawIfDue();
  }
}

std::string ProgressBar::Line(bool colour) const {
  // Held for the whole line so that its parts show one moment. The mutex is not recursive, so the
  // code below reads the fields directly instead of calling the getters.
  std::lock_guard<std::mutex> lock(mutex_);
  // Shares of an empty total: nothing until done, then everything.
  const auto share = [&](uint64_t whole) -> uint64_t {
    if (max_progress_ == 0) return completed_ ? whole : 0;
    // Multiplies before dividing, as progress_ / max_progress_ would be 0 until the end. 7 of 20
    // fills 17 of 50 cells and shows 35%.
    return std::min(whole, progress_ * whole / max_progress_);
  };
  const uint64_t filled = share(kWidth);
  std::string line = colour ? "\033[31m" : "";
  line += prefix_ + "[" + std::string(filled, '=');
  // The head takes one cell, so 17 filled cells leave 32 blanks. A full bar has no head, and the
  // test keeps the unsigned subtraction from wrapping.
  if (filled < kWidth) line += ">" + std::string(kWidth - filled - 1, ' ');
  line += "]";
  if (show_percentage_) line += " " + std::to_string(share(100)) + "%";
  const auto elapsed = (completed_ ? end_ : std::chrono::steady_clock::now()) - start_;
  line += " [" + Duration(elapsed);
  if (remaining_ == Remaining::kShown) {
    std::chrono::nanoseconds remaining{0};
    // Guards the division by zero and the unsigned subtraction below; otherwise the remaining time
    // is 0. After 14 s at 7 of 20, a step takes 2 s and the 13 left give 00m:26s.
    if (!completed_ && progress_ > 0 && progress_ < max_progress_) {
      remaining = elapsed / static_cast<int64_t>(progress_) *
                  static_cast<int64_t>(max_progress_ - progress_);
    }
    line += "<" + Duration(remaining);
  }
  line += "]";
  if (!postfix_.empty()) line += " " + postfix_;
  // Resets the terminal colour so that it doesn't run on into later output.
  if (colour) line += "\033[0m";
  return line;
}

}  // namespace ruvo::compile::schedule

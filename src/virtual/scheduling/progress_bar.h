#pragma once
// One console bar of scheduling progress: the text before it, a 50-wide bar
// "[===>   ]" that fills with the progress, the percentage when asked for,
// the elapsed time, the remaining time when the total is where the work ends,
// and a text after it. A completed bar's clock stops. Its owner updates it
// from its own thread; each bar has a lock of its own.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace ruvo::compile::schedule {

class ProgressBars;

class ProgressBar {
 public:
  // A phase that may stop before its total (an optimisation that ends when
  // it stops improving) shows no remaining time: an estimate from the total
  // would promise far more time than the phase takes.
  enum class Remaining { kShown, kHidden };

  ProgressBar(std::string prefix, uint64_t max_progress, bool show_percentage,
              Remaining remaining = Remaining::kShown);

  const std::string& prefix() const { return prefix_; }
  uint64_t max_progress() const;
  bool show_percentage() const { return show_percentage_; }
  uint64_t progress() const;
  bool is_completed() const;

  void set_progress(uint64_t progress);
  void set_max_progress(uint64_t max_progress);
  void set_postfix_text(std::string text);
  void tick();
  void mark_as_completed();
  // Draws the display the bar belongs to, at once when the bar is completed,
  // else when the display's redraw interval has passed; nothing for a bar of
  // none.
  void print_progress();

  // The bar's line without a line break; red when colour is set. A maximum
  // of 0 shows an empty bar until it is completed, then a full one.
  std::string Line(bool colour) const;

 private:
  friend class ProgressBars;

  const std::string prefix_;
  const bool show_percentage_;
  const Remaining remaining_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  mutable std::mutex mutex_;
  uint64_t max_progress_;
  uint64_t progress_ = 0;
  std::string postfix_;
  bool completed_ = false;
  std::chrono::steady_clock::time_point end_;  // set on completion
  ProgressBars* display_ = nullptr;  // set once, when the holder adds the bar
};

}  // namespace ruvo::compile::schedule

#pragma once
// The console display of one compile's scheduling progress: one bar per stage
// of every subgraph, added by the subgraph tasks while they run in parallel.
// The holder owns every bar until it is destroyed; bars are never removed and
// never move, so an index and a reference stay valid for the whole compile.
//
// On a terminal every drawing redraws all bars in place; on anything else a
// bar is written as one line once it is completed, so logs get no redraws.
// Progress draws at most once per redraw interval, a completion at once: a
// bar that an optimisation ticks thousands of times a second costs next to
// nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "virtual/scheduling/progress_bar.h"

namespace ruvo::compile::schedule {

class ProgressBars {
 public:
  // About ten drawings a second.
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // Draws on standard output, in place when it is a terminal.
  ProgressBars();
  // Draws on out, in place when terminal is set.
  ProgressBars(std::ostream& out, bool terminal,
               std::chrono::steady_clock::duration redraw_interval = kRedrawInterval);
  ProgressBars(const ProgressBars&) = delete;
  ProgressBars& operator=(const ProgressBars&) = delete;

  // The index of the new bar: 0 for the first of this holder, then in the
  // order in which the calls take the holder's lock.
  uint64_t AddProgressBar(std::string name, uint64_t total, bool show_percentage,
                          ProgressBar::Remaining remaining = ProgressBar::Remaining::kShown);

  // Throws std::out_of_range for an index this holder did not give.
  ProgressBar& operator[](uint64_t index);
  uint64_t size() const;

  void Draw();
  // Draws when the redraw interval has passed since the last drawing.
  void DrawIfDue();

 private:
  mutable std::mutex mutex_;  // taken before display_mutex_
  std::vector<std::unique_ptr<ProgressBar>> bars_;
  std::mutex display_mutex_;
  std::ostream& out_;
  const bool terminal_;
  const std::chrono::steady_clock::duration redraw_interval_;
  // Unset before the first drawing, which is always due: the clock's epoch
  // may lie less than an interval back (a machine up for minutes).
  std::optional<std::chrono::steady_clock::time_point> drawn_at_;
  uint64_t drawn_lines_ = 0;     // on a terminal: lines to go back over
  std::vector<bool> reported_;  // elsewhere: completed bars written
};

}  // namespace ruvo::compile::schedule

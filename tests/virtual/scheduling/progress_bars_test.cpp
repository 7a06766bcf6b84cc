/*
 * Checks the text of a single `ProgressBar` and what a `ProgressBars` holder writes to its stream.
 * A bar's line depends on its progress, its completion mark and its clock, while the holder
 * decides when `print_progress` really writes. On a terminal it redraws all bars in place, at most
 * once per interval except on completion; elsewhere it writes one line per completed bar. The
 * remaining tests cover the holder's indexes, also when bars are added from several threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "virtual/scheduling/progress_bars.h"

namespace ruvo::compile::schedule {
namespace {

// Elapsed and remaining times stay below a second in these tests.
constexpr const char* kTimes = " [00m:00s<00m:00s]";

// The inside is 50 characters wide at any fill. Bar(25) is 25 equals signs, the arrow head and 24
// spaces; a full bar has no arrow head.
std::string Bar(int filled) {
  std::string bar = "[" + std::string(filled, '=');
  if (filled < 50) bar += ">" + std::string(49 - filled, ' ');
  return bar + "]";
}

TEST(ProgressBarLine, FillPercentageTimesAndPostfix) {
  struct Case {
    uint64_t max, progress;
    bool percentage, completed;
    const char* postfix;
    std::string want;
  };
  // The fill is rounded down, so 1 of 3 gives 16 of 50. Progress beyond the total, as in 5 of 2,
  // stops at a full bar and 100%. An empty postfix adds no trailing space.
  const Case cases[] = {
      {4, 2, true, false, "2/4", "sg allocation " + Bar(25) + " 50%" + kTimes + " 2/4"},
      {4, 4, true, true, "4/4", "sg allocation " + Bar(50) + " 100%" + kTimes + " 4/4"},
      {3, 1, false, false, "", "sg allocation " + Bar(16) + kTimes},
      // A total of 0: nothing to divide by; empty until completed.
      {0, 0, true, false, "0/0", "sg allocation " + Bar(0) + " 0%" + kTimes + " 0/0"},
      {0, 0, true, true, "0/0", "sg allocation " + Bar(50) + " 100%" + kTimes + " 0/0"},
      {2, 5, true, false, "", "sg allocation " + Bar(50) + " 100%" + kTimes},
  };
  for (const Case& c : cases) {
    ProgressBar bar("sg allocation ", c.max, c.percentage);
    bar.set_progress(c.progress);
    bar.set_postfix_text(c.postfix);
    if (c.completed) bar.mark_as_completed();
    EXPECT_EQ(bar.Line(false), c.want);
  }
  ProgressBar red("x ", 1, false);
  red.tick();
  // The colour codes wrap the whole line: red is switched on before the prefix and reset after the
  // times.
  EXPECT_EQ(red.Line(true), "\033[31mx " + Bar(50) + kTimes + "\033[0m");
}

TEST(ProgressBars, ElsewhereOneLinePerCompletedBar) {
  std::ostringstream out;
  ProgressBars bars(out, false);
  const uint64_t a = bars.AddProgressBar("a ", 2, true);
  const uint64_t b = bars.AddProgressBar("b ", 0, false);
  bars[a].set_progress(1);
  // The bar is only half done, so off a terminal this writes nothing.
  bars[a].print_progress();
  EXPECT_EQ(out.str(), "");
  bars[b].mark_as_completed();
  bars[b].print_progress();
  bars[a].tick();
  bars[a].mark_as_completed();
  bars[a].print_progress();
  // A second print of a completed bar must not repeat its line. The lines stand in order of
  // completion, so "b" comes before "a" although it was added later.
  bars[a].print_progress();
  EXPECT_EQ(out.str(), "b " + Bar(50) + kTimes + "\n" + "a " + Bar(50) + " 100%" + kTimes + "\n");
}

TEST(ProgressBars, OnATerminalEveryDrawingRedrawsAllInPlace) {
  std::ostringstream out;
  // An interval of zero lets each print draw, however soon it follows the last one.
  ProgressBars bars(out, true, std::chrono::nanoseconds(0));
  bars.AddProgressBar("a ", 2, false);
  bars[0].print_progress();
  bars.AddProgressBar("b ", 2, false);
  bars[1].tick();
  bars[1].print_progress();
  // Each line returns to column one, and "\033[K" clears what a longer earlier text may have left
  // to the right. "\033[1A" moves the cursor up over the one line drawn before, so "a" is
  // overwritten and "b" is added below it.
  const std::string a = "\r\033[31ma " + Bar(0) + kTimes + "\033[0m\033[K\n";
  const std::string b1 = "\r\033[31mb " + Bar(25) + kTimes + "\033[0m\033[K\n";
  // Reaching a bar draws nothing; a print draws every bar.
  EXPECT_EQ(out.str(), a + "\033[1A" + a + b1);
}

// Within the redraw interval only a completion draws; a tick never does.
TEST(ProgressBars, ProgressDrawsOncePerIntervalACompletionAtOnce) {
  std::ostringstream out;
  ProgressBars bars(out, true, std::chrono::hours(1));
  bars.AddProgressBar("a ", 2, false);
  // The first print draws even though the interval is an hour, as nothing has been drawn yet.
  bars[0].print_progress();
  const std::string first = out.str();
  EXPECT_EQ(first, "\r\033[31ma " + Bar(0) + kTimes + "\033[0m\033[K\n");
  bars[0].tick();
  bars[0].print_progress();
  bars[0].print_progress();
  EXPECT_EQ(out.str(), first);
  bars[0].tick();
  bars[0].mark_as_completed();
  bars[0].print_progress();
  EXPECT_EQ(out.str(), first + "\033[1A\r\033[31ma " + Bar(50) + kTimes + "\033[0m\033[K\n");
}

// An optimisation phase that may end long before its total shows how long
// it has run, and a finished bar keeps the time it took.
TEST(ProgressBarLine, HiddenRemainingTimeAndStoppedClock) {
  ProgressBar open("sg scheduling ", 32000, false, ProgressBar::Remaining::kHidden);
  open.tick();
  // One step of 32000 fills no cell, and the bracket holds the elapsed time alone.
  EXPECT_EQ(open.Line(false), "sg scheduling " + Bar(0) + " [00m:00s]");
  ProgressBar done("sg pre scheduling ", 1, false);
  done.tick();
  done.mark_as_completed();
  // Longer than a second, so a clock still running after completion would show 00m:01s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(done.Line(false), "sg pre scheduling " + Bar(50) + kTimes);
}

TEST(ProgressBars, IndexesCountFromZeroPerHolder) {
  ProgressBars first;
  EXPECT_EQ(first.AddProgressBar("net_sub_0 pre scheduling ", 0, false), 0u);
  EXPECT_EQ(first.AddProgressBar("net_sub_0 scheduling ", 32000, false), 1u);
  ProgressBars second;
  EXPECT_EQ(second.AddProgressBar("net_sub_0 allocation ", 100, true), 0u);

  const ProgressBar& bar = first[1];
  EXPECT_EQ(bar.prefix(), "net_sub_0 scheduling ");
  EXPECT_EQ(bar.max_progress(), 32000u);
  EXPECT_FALSE(bar.show_percentage());
  EXPECT_TRUE(second[0].show_percentage());
  // Two bars were added, so index 2 is the first one out of range.
  EXPECT_THROW(first[2], std::out_of_range);
}

TEST(ProgressBars, BarsAddedFromManyThreadsGetDistinctIndexes) {
  ProgressBars bars;
  constexpr int kThreads = 8;
  // Sized before the threads start: each thread writes only its own element, and the vector never
  // grows under them. The values are read after all threads have joined.
  std::vector<uint64_t> index(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bars, &index, t] {
      index[t] = bars.AddProgressBar("sub_" + std::to_string(t), 10, false);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Eight values that fill a set of eight hold no duplicates. Which thread gets which index is
  // left open, so the names are looked up through `index`.
  EXPECT_EQ(std::set<uint64_t>(index.begin(), index.end()),
            (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Each bar keeps the name its thread gave it.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bars[index[t]].prefix(), "sub_" + std::to_string(t));
  EXPECT_EQ(bars.size(), 8u);
}

}  // namespace
}  // namespace ruvo::compile::schedule

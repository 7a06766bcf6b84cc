#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "virtual/scheduling/progress_bars.h"

namespace ruvo::compile::schedule {
namespace {

// Elapsed and remaining times stay below a second in these tests.
constexpr const char* kTimes = " [00m:00s<00m:00s]";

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
  EXPECT_EQ(red.Line(true), "\033[31mx " + Bar(50) + kTimes + "\033[0m");
}

TEST(ProgressBars, ElsewhereOneLinePerCompletedBar) {
  std::ostringstream out;
  ProgressBars bars(out, false);
  const uint64_t a = bars.AddProgressBar("a ", 2, true);
  const uint64_t b = bars.AddProgressBar("b ", 0, false);
  bars[a].set_progress(1);
  bars[a].print_progress();
  EXPECT_EQ(out.str(), "");
  bars[b].mark_as_completed();
  bars[b].print_progress();
  bars[a].tick();
  bars[a].mark_as_completed();
  bars[a].print_progress();
  bars[a].print_progress();
  EXPECT_EQ(out.str(), "b " + Bar(50) + kTimes + "\n" + "a " + Bar(50) + " 100%" + kTimes + "\n");
}

TEST(ProgressBars, OnATerminalEveryDrawingRedrawsAllInPlace) {
  std::ostringstream out;
  ProgressBars bars(out, true);
  bars.AddProgressBar("a ", 2, false);
  bars[0].print_progress();
  bars.AddProgressBar("b ", 2, false);
  bars[1].tick();
  const std::string a = "\r\033[31ma " + Bar(0) + kTimes + "\033[0m\033[K\n";
  const std::string b0 = "\r\033[31mb " + Bar(0) + kTimes + "\033[0m\033[K\n";
  // Reaching a bar draws; its print draws again.
  EXPECT_EQ(out.str(), a + "\033[1A" + a + "\033[1A" + a + b0);
}

}  // namespace
}  // namespace ruvo::compile::schedule

/*
 * Checks that metrics print as sorted name=value pairs, that adding a known name replaces its
 * value, and that simulated time is derived from cycles and clock.
 */
#include "executor_metrics.h"

#include <gtest/gtest.h>

namespace ruvo::execute {
namespace {

TEST(ExecutorMetrics, PrintsInNameOrderAndReplaces) {
  EXPECT_EQ(ExecutorMetrics{}.AsString(), "");
  EXPECT_EQ(ExecutorMetrics{7}.AsString(), "elapsed_latency=7");
  ExecutorMetrics m = GetSimMetrics(1000000, 800);
  EXPECT_EQ(m.AsString(), "freq_mhz=800,sim_time_us=1250,total_sim_cycles=1000000");
  m.Add("freq_mhz", 5);
  m.Add({{"profiling_runtime", 3}, {"elapsed_latency", 1}});
  EXPECT_EQ(m.AsString(),
            "elapsed_latency=1,freq_mhz=5,profiling_runtime=3,sim_time_us=1250,total_sim_cycles=1000000");
}

TEST(ExecutorMetrics, SimTimeDropsTheRemainderAndSurvivesAZeroClock) {
  struct Case {
    uint64_t cycles, freq, want;
  };
  // Cycles divided by MHz are microseconds, in whole numbers: 999 / 1000 gives 0 and 1000 / 3
  // gives 333.
  for (const Case& c : {Case{999, 1000, 0}, Case{1000, 3, 333}, Case{1000, 0, 0}}) {
    SCOPED_TRACE(c.cycles);
    EXPECT_EQ(GetSimMetrics(c.cycles, c.freq).values().at("sim_time_us"), c.want);
  }
}

}  // namespace
}  // namespace ruvo::execute

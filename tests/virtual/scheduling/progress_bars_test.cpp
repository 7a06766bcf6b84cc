#include "virtual/scheduling/progress_bars.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ruvo::compile::schedule {
namespace {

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
  EXPECT_THROW(first[2], std::out_of_range);
}

TEST(ProgressBars, BarsAddedFromManyThreadsGetDistinctIndexes) {
  ProgressBars bars;
  constexpr int kThreads = 8;
  std::vector<uint64_t> index(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bars, &index, t] {
      index[t] = bars.AddProgressBar("sub_" + std::to_string(t), 10, false);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<uint64_t>(index.begin(), index.end()),
            (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Each bar keeps the name its thread gave it.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bars[index[t]].prefix(), "sub_" + std::to_string(t));
  EXPECT_EQ(bars.size(), 8u);
}

}  // namespace
}  // namespace ruvo::compile::schedule

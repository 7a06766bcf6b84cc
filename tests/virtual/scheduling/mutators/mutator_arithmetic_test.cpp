// The arithmetic of the mutators that needs no replay: windows, the
// statistics line, the geometric pick, the bank stretch widths and the
// spread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/test_arch.h"
#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/mutators/reassign_banks.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/mutators/solution_mutator.h"
#include "virtual/scheduling/mutators/spread_super_conv.h"
#include "virtual/scheduling/random.h"

namespace ruvo::compile::schedule {
namespace {

using testing::OutputsUsed;

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

std::vector<std::pair<int64_t, int64_t>> Bounds(const std::vector<Span>& windows) {
  std::vector<std::pair<int64_t, int64_t>> bounds;
  for (const Span& w : windows) bounds.emplace_back(w.start, w.end);
  return bounds;
}

TEST(CutWindows, CutsTheMakespanIntoSharedBoundaries) {
  using B = std::vector<std::pair<int64_t, int64_t>>;
  const B eighths = {{0, 125},   {125, 250}, {250, 375}, {375, 500},
                     {500, 625}, {625, 750}, {750, 875}, {875, 1000}};
  struct Case {
    int64_t makespan;
    int32_t count;
    int32_t keep;
    B want;
  };
  const Case cases[] = {
      {1000, 1, -1, {{0, kForever}}},
      {1000, 1, 3, {{0, kForever}}},  // one window ignores the kept index
      {0, 1, -1, {{0, kForever}}},
      {1000, 8, -1, eighths},
      {1001, 8, -1, eighths},  // cycle 1001 lies in no window
      {1000, 4, 2, {{500, 750}}},
      {0, 3, -1, {{0, 0}, {0, 0}, {0, 0}}},  // nothing scheduled yet
      {7, 8, -1, B(8, {0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.makespan << "/" << c.count << " keep " << c.keep);
    EXPECT_EQ(Bounds(CutWindows(c.makespan, c.count, c.keep)), c.want);
  }
}

TEST(StatisticsLine, PrintsCountersAndSinglePrecisionAverage) {
  EXPECT_EQ(StatisticsLine("MoveInstructions", 2, 3, 1, 10),
            "MoveInstructions | Invalid: 2 Improved: 3 Side-grade: 1 Total-improvement: 10 "
            "Average-improvement: 3.33333");
  EXPECT_EQ(StatisticsLine("ReassignBanks", 0, 0, 0, 0),
            "ReassignBanks | Invalid: 0 Improved: 0 Side-grade: 0 Total-improvement: 0 "
            "Average-improvement: 0");
  // 2^24 + 1 is not a float: the average is that of the rounded total.
  EXPECT_EQ(StatisticsLine("X", 0, 1, 0, 16777217),
            "X | Invalid: 0 Improved: 1 Side-grade: 0 Total-improvement: 16777217 "
            "Average-improvement: 1.67772e+07");
}

TEST(GeometricIndex, FirstForFewCandidatesStillUsingOneOutput) {
  for (int32_t n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    Random random(vyn::testing_arch::SmallArch());
    EXPECT_EQ(GeometricIndex(random, n), 0);
    EXPECT_EQ(OutputsUsed(random), 1);
  }
}

TEST(GeometricIndex, FiftyCandidatesFavourTheFirstFifthAndClampToTheLast) {
  Random random(vyn::testing_arch::SmallArch());
  std::vector<int32_t> picks;
  for (int i = 0; i < 6; ++i) picks.push_back(GeometricIndex(random, 50));
  // floor(log(1 - u) / log(0.9)) of the first six outputs of seed 5489.
  EXPECT_EQ(picks, (std::vector<int32_t>{14, 2, 11, 27, 0, 4}));
  EXPECT_EQ(OutputsUsed(random), 6);
  // Draws past 49 (about one in 180) land on the last candidate.
  int32_t largest = 0;
  for (int i = 0; i < 3000; ++i) {
    const int32_t index = GeometricIndex(random, 50);
    ASSERT_GE(index, 0);
    ASSERT_LT(index, 50);
    largest = std::max(largest, index);
  }
  EXPECT_EQ(largest, 49);
}

TEST(ReassignBanksWidths, GrowOnSuccessShrinkOnFailure) {
  EXPECT_EQ(GrownWidth(2000, 1'000'000), 2020);
  EXPECT_EQ(GrownWidth(2020, 1'000'000), 2040);
  EXPECT_EQ(GrownWidth(2040, 1'000'000), 2060);
  EXPECT_EQ(GrownWidth(2000, 1000), 1000);  // a 1000-cycle window caps it
  EXPECT_EQ(GrownWidth(1, 1000), 1);        // 1.01 truncates back to 1
  EXPECT_EQ(ShrunkWidth(2000, 1500), 3000);
  EXPECT_EQ(ShrunkWidth(2000, 100), 1980);
  // Clamped to 32 bits instead of converting an out-of-range double.
  const int32_t most = std::numeric_limits<int32_t>::max();
  EXPECT_EQ(GrownWidth(most, int64_t{1} << 40), most);
  EXPECT_EQ(GrownWidth(most, int64_t{1} << 31), most);
  EXPECT_EQ(ShrunkWidth(1000, int64_t{1} << 40), most);
  EXPECT_EQ(ShrunkWidth(1000, kForever), most);
}

TEST(SpreadCount, ChainOrActUnitGroups) {
  struct Case {
    int32_t convs, unit, chain, per_act, want;
  };
  const Case cases[] = {
      {8, 3, 4, 4, 4},                   // ends a chain and fills chains evenly
      {6, 3, 4, 4, 4},                   // 6 mod 4 != 0, but unit 3 is the last of its act unit's
      {6, 1, 4, 4, 1},                   // m = 2, (1 + 1) mod 4 = 2: no spread
      {2, 1, 4, 4, 1},                   // a part of a chain that ends no act unit's group
      {6, 1, 4, 2, 2},                   // unit 1 is the last of its act unit's two
      {1, 3, 4, 4, 1}, {8, 0, 4, 4, 1},  // first unit of a chain
      {8, 7, 4, 4, 4}, {4, 3, 4, 1, 4}, {5, 3, 4, 1, 1},  // no act grouping with one unit per act
      {8, 3, 0, 4, 1},                                    // no reduction chain
      {8, 3, 4, 0, 1},                                    // no act unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.convs << " convs on unit " << c.unit);
    EXPECT_EQ(SpreadCount(c.convs, c.unit, c.chain, c.per_act), c.want);
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

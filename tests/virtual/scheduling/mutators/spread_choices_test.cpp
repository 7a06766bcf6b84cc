// Where a super convolution of a replayed partition could be spread.
#include <gtest/gtest.h>

#include <vector>

#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"

namespace ruvo::compile::schedule {
namespace {

using testing::EightConvUnits;
using testing::PartitionFixture;

struct Choice {
  int32_t unit, position;
  bool operator==(const Choice&) const = default;
};

std::vector<Choice> Of(const std::vector<SpreadChoice>& choices) {
  std::vector<Choice> result;
  for (const SpreadChoice& c : choices) result.push_back({c.unit_index, c.chain_position});
  return result;
}

// One super convolution of n convolutions on unit 0 of eight free units,
// replayed; with `one_data` its convolutions are the parts of a wide kernel.
std::vector<SpreadChoice> ChoicesFor(int32_t n, const char* modes, bool best_only,
                                     int32_t spread = 0, bool one_data = false) {
  PartitionFixture f(EightConvUnits(), modes);
  const SuperConvId sc = f.AddSuperConv(n, 0, one_data);
  if (spread > 0) f.solution.spread_super_convs[sc] = spread;
  Partition& partition = f.Build();
  partition.Schedule(partition.solution(), true);
  return ExtendSpreadChoices(partition, best_only);
}

TEST(ExtendSpreadChoices, RunsOfFreeUnitsBestFirst) {
  struct Case {
    const char* modes;
    bool best_only;
    bool one_data;
    std::vector<Choice> want;
  };
  const Case cases[] = {
      // Odd units first, then the smaller.
      {"{}", false, false, {{3, 1}, {5, 1}, {7, 1}, {2, 1}, {4, 1}, {6, 1}}},
      {"{}", true, false, {{3, 1}}},
      // Chain positions 3, 4, 1, 2, 3, 4 for units 2 to 7.
      {"shared_weight_mode: true", false, false, {{3, 4}, {7, 4}, {2, 3}, {6, 3}, {5, 2}, {4, 1}}},
      {"wide_kernel_mode: true", true, true, {{3, 4}}},
      // Parts reading other data form no wide-kernel group: a choice for
      // them would come back after every pass.
      {"wide_kernel_mode: true", true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.modes << (c.best_only ? " best" : " all") << (c.one_data ? " one data" : ""));
    const auto choices = ChoicesFor(3, c.modes, c.best_only, 0, c.one_data);
    EXPECT_EQ(Of(choices), c.want);
    for (const SpreadChoice& choice : choices) EXPECT_EQ(choice.sc, 1u);
  }
}

TEST(ExtendSpreadChoices, NoChoiceForOneConvolutionALongChainOrAFullSpread) {
  EXPECT_TRUE(ChoicesFor(1, "{}", false).empty());
  EXPECT_TRUE(ChoicesFor(5, "{}", false).empty());  // beyond a chain of four
  EXPECT_TRUE(ChoicesFor(3, "{}", false, 3).empty());
  EXPECT_EQ(ChoicesFor(3, "{}", false, 2).size(), 6u);
}

TEST(ExtendSpreadChoices, AUnitBusyInTheWindowBreaksTheRun) {
  PartitionFixture f;
  f.AddSuperConv(3, 0);
  f.AddSuperConv(1, 5);
  Partition& partition = f.Build();
  partition.Schedule(partition.solution(), true);
  const auto& spans = partition.InstructionSpan();
  const auto& first = f.super_convs.at(1).convs;
  const Span busy = spans.at(f.super_convs.at(2).convs[0]);
  const int64_t start = InstructionsSpan(partition, first).start;
  const int64_t last = start + MaxSpanDuration(partition, first) - 1;
  // Unit 5 is busy only when its convolution meets the first one's window.
  const bool meets = busy.end >= start && busy.start <= last;
  const std::vector<Choice> free_all = {{3, 1}, {5, 1}, {7, 1}, {2, 1}, {4, 1}, {6, 1}};
  const std::vector<Choice> unit5_busy = {{3, 1}, {2, 1}, {4, 1}};
  std::vector<SpreadChoice> of_first;
  for (const SpreadChoice& c : ExtendSpreadChoices(partition, false)) {
    if (c.sc == 1) of_first.push_back(c);
  }
  EXPECT_EQ(Of(of_first), meets ? unit5_busy : free_all);
}

}  // namespace
}  // namespace ruvo::compile::schedule

/*
 * Checks the search that the base mutator runs over the candidates of Next: each one is replayed
 * and costed until one is acceptable. A scripted mutator supplies known candidates, and a small
 * fixture places three super convolutions so that their costs differ. The scripted tests set the
 * current solution, hand it over with its cost, and compare the result, the counters or the state
 * the partition is left in. The last test chains the real mutators, feeding each result into the
 * next call, and requires two runs to agree.
 */
#include "virtual/scheduling/mutators/solution_mutator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_conflicting_buffers.h"
#include "virtual/scheduling/mutators/move_instructions.h"
#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/mutators/reassign_banks.h"
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"
#include "virtual/scheduling/mutators/rotate_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/shuffle_super_conv_instruction_order.h"
#include "virtual/scheduling/mutators/spread_super_conv.h"

namespace ruvo::compile::schedule {
namespace {

using testing::PartitionFixture;

// Offers the solutions given, one per Next, whatever the try.
class Scripted : public SolutionMutator {
 public:
  Scripted(Partition& partition, std::vector<Solution> offers, bool no_side_grades)
      : SolutionMutator(partition), offers_(std::move(offers)) {
    // An equal-cost candidate is taken only if this is false and the caller's flag is true; either
    // one alone refuses it.
    no_side_grades_ = no_side_grades;
  }
  std::optional<Solution> Next() override {
    // An exhausted script ends the search without moving next_, so asked() counts the solutions
    // handed out and not the final empty answer.
    if (next_ == offers_.size()) return std::nullopt;
    return offers_[next_++];
  }
  std::string Name() const override { return "Scripted"; }
  size_t asked() const { return next_; }

 private:
  std::vector<Solution> offers_;
  size_t next_ = 0;
};

// Three super convolutions of two convolutions: on one unit, on two, or
// on three, the more units the shorter.
struct ThreeSuperConvs : PartitionFixture {
  explicit ThreeSuperConvs(const char* yaml = "{}") : PartitionFixture(testing::EightConvUnits(), yaml) {
    for (int i = 0; i < 3; ++i) AddSuperConv(2, 0);
  }
  // Needs three entries in units: ids start at 1, so super convolution 1 reads units[0]. The unit
  // is written for the super convolution and again for each of its convolutions, and the two must
  // agree.
  Solution OnUnits(std::vector<int32_t> units) const {
    Solution s = solution;
    for (SuperConvId sc = 1; sc <= 3; ++sc) {
      const int32_t unit = units[sc - 1];
      s.super_conv_unit_of[sc] = Unit{Module::CONVOLUTION, unit};
      for (const auto conv : super_convs.at(sc).convs) s.non_conv_unit_of[conv] = s.super_conv_unit_of[sc];
      // Four convolution units share one ACT unit: 0 to 3 give 0, and 4 to 7 give 1.
      s.non_conv_unit_of[super_convs.at(sc).acts[0]] = Unit{Module::ACT, unit / 4};
    }
    return s;
  }
  // Leaves s as the partition's last replay, which later Evaluate calls read, so the order of
  // calls to this matters to the tests.
  int64_t Cost(Solution s) {
    partition->Schedule(s, false);
    return partition->Evaluate();
  }
};

TEST(SolutionMutator, TriesUntilCheaperOrAsCheapWhereAllowed) {
  ThreeSuperConvs f;
  Partition& partition = f.Build();
  // The three placements ordered by their replayed cost.
  std::vector<std::pair<int64_t, Solution>> placed;
  for (const auto& units : {std::vector<int32_t>{0, 0, 0}, {0, 0, 1}, {0, 1, 2}}) {
    const Solution s = f.OnUnits(units);
    placed.emplace_back(f.Cost(s), s);
  }
  // Sorting from dearest to cheapest keeps the test independent of which placement wins; it only
  // needs three different costs.
  std::sort(placed.begin(), placed.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  const Solution worse = placed[0].second, middle = placed[1].second, better = placed[2].second;
  const int64_t worse_cost = placed[0].first, cost = placed[1].first, better_cost = placed[2].first;
  ASSERT_GT(worse_cost, cost);
  ASSERT_GT(cost, better_cost);
  Solution invalid = middle;
  // Only one convolution moves to unit 42, beyond the eight there are, while its super convolution
  // keeps the old unit. The search counts such a candidate as invalid and goes on.
  invalid.non_conv_unit_of[f.super_convs.at(1).convs[0]] = Unit{Module::CONVOLUTION, 42};
  partition.solution() = middle;
  // The loop above ended on the replay of {0, 1, 2}; this brings the replay back in line with the
  // current solution and its cost.
  f.Cost(middle);

  struct Case {
    const char* name;
    bool side_grades, no_side_grades;
    int64_t want_cost;
    bool improved;
    const char* counters;
  };
  // The offers come as invalid, worse, middle, better. Where side-grades are allowed, middle ends
  // the search at the third offer; where either flag refuses them, it is passed over and better is
  // taken as the fourth. A valid but costlier offer moves no counter, so three offers can add up
  // to only Invalid 1 and Side-grade 1.
  const Case cases[] = {
      {"side-grade", true, false, cost, false,
       "Invalid: 1 Improved: 0 Side-grade: 1 Total-improvement: 0 Average-improvement: 0"},
      {"no side-grades", true, true, better_cost, true, nullptr},
      {"caller refuses side-grades", false, false, better_cost, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted mutator(partition, {invalid, worse, middle, better}, c.no_side_grades);
    const MutationResult result = mutator(partition, cost, c.side_grades);
    EXPECT_EQ(result.cost, c.want_cost);
    EXPECT_EQ(result.improved, c.improved);
    EXPECT_EQ(result.solution.non_conv_unit_of, (c.improved ? better : middle).non_conv_unit_of);
    // With a single improvement, the total and the average are the same number.
    const std::string gain = std::to_string(cost - better_cost);
    EXPECT_EQ(mutator.Statistics(),
              "Scripted | " + (c.counters ? std::string(c.counters)
                                          : "Invalid: 1 Improved: 1 Side-grade: 0 "
                                            "Total-improvement: " +
                                                gain + " Average-improvement: " + gain));
    EXPECT_EQ(mutator.asked(), c.improved ? 4u : 3u);
  }
}

TEST(SolutionMutator, NothingAcceptableKeepsTheCurrentSolution) {
  ThreeSuperConvs f("wide_input_mode: true");
  Partition& partition = f.Build();
  const Solution current = f.OnUnits({0, 0, 1});
  partition.solution() = current;
  const int64_t cost = f.Cost(current);
  Solution invalid = current;
  invalid.non_conv_unit_of[f.super_convs.at(1).convs[0]] = Unit{Module::CONVOLUTION, 42};
  // A copy taken before the search, to show that ledger entries added by candidates which were not
  // accepted are gone afterwards.
  const auto incompatible = partition.buffer_ledger().incompatible;

  // A mutator that changes the ledger on its way, as re-spreading does.
  class Dirtying : public Scripted {
   public:
    using Scripted::Scripted;
    // The pair is added on each request, even the last one, which returns nothing.
    std::optional<Solution> Next() override {
      partition_->buffer_ledger().AddIncompatible(compile::testing::D(1, 1),
                                                  compile::testing::D(1, 2));
      return Scripted::Next();
    }
  } mutator(partition, {invalid, f.OnUnits({0, 0, 0})}, false);
  // Side-grades are allowed here, so the expectations hold only if {0, 0, 0} costs strictly more
  // than {0, 0, 1}; an equal cost would be accepted and counted.
  const MutationResult result = mutator(partition, cost, true);
  EXPECT_EQ(result.cost, cost);
  EXPECT_FALSE(result.improved);
  EXPECT_EQ(result.solution.non_conv_unit_of, current.non_conv_unit_of);
  EXPECT_EQ(partition.buffer_ledger().incompatible, incompatible);
  EXPECT_EQ(mutator.Statistics(),
            "Scripted | Invalid: 1 Improved: 0 Side-grade: 0 Total-improvement: 0 "
            "Average-improvement: 0");
}

TEST(SolutionMutator, AnInvalidCandidateLeavesTheReplayOfTheCurrentSolution) {
  ThreeSuperConvs f;
  Partition& partition = f.Build();
  const Solution current = f.OnUnits({0, 1, 2});
  partition.solution() = current;
  const int64_t cost = f.Cost(current);
  const int64_t other = f.Cost(f.OnUnits({0, 0, 0}));  // the last replay is another one
  ASSERT_NE(other, cost);
  Solution invalid = current;
  invalid.non_conv_unit_of[f.super_convs.at(1).convs[0]] = Unit{Module::CONVOLUTION, 42};
  Scripted mutator(partition, {invalid}, false);
  mutator(partition, cost, true);
  // Evaluate reads the last replay, so the mutator must have replayed the current solution after
  // the invalid candidate; otherwise the cost would belong to some other replay.
  EXPECT_EQ(partition.Evaluate(), cost);
}

// The driver's list, as far as this code has use for it.
std::vector<std::unique_ptr<SolutionMutator>> Mutators(Partition& partition) {
  std::vector<std::unique_ptr<SolutionMutator>> list;
  list.push_back(std::make_unique<MoveInstructions>(partition));
  list.push_back(std::make_unique<MoveConflictingBuffers>(partition, false));
  list.push_back(std::make_unique<ShuffleSuperConvInstructionOrder>(partition));
  list.push_back(std::make_unique<RotateSuperConvInstructionOrder>(partition));
  list.push_back(std::make_unique<SpreadSuperConv>(partition));
  list.push_back(std::make_unique<RemoveUnusedDuplicatedBuffers>(partition));
  list.push_back(std::make_unique<DuplicateConflictingBuffers>(partition));
  // The parentheses matter: this is eight entries of 2000, while braces would give the two entries
  // 8 and 2000.
  list.push_back(std::make_unique<ReassignBanks>(partition, 8, std::vector<int32_t>(8, 2000), true));
  list.push_back(std::make_unique<ReassignBanks>(partition, 4, std::vector<int32_t>(4, 2000), true));
  return list;
}

// Costs after each call, then every statistics line.
std::vector<std::string> Search(int iterations) {
  ThreeSuperConvs f("wide_input_mode: true");
  Partition& partition = f.Build();
  partition.Schedule(partition.solution(), false);
  int64_t cost = partition.Evaluate();
  auto mutators = Mutators(partition);
  std::vector<std::string> trace;
  for (int i = 0; i < iterations; ++i) {
    for (auto& mutator : mutators) {
      MutationResult result = (*mutator)(partition, cost, true);
      EXPECT_LE(result.cost, cost);
      // Solution and cost move on together, since the next mutator judges its candidates against
      // this cost.
      partition.solution() = std::move(result.solution);
      cost = result.cost;
      trace.push_back(std::to_string(cost));
    }
  }
  for (const auto& mutator : mutators) trace.push_back(mutator->Statistics());
  return trace;
}

TEST(SolutionMutator, OneStateGivesOneSearch) {
  const auto first = Search(6);
  EXPECT_EQ(Search(6), first);
}

}  // namespace
}  // namespace ruvo::compile::schedule

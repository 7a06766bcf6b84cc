/*
 * Builds the mutator list for one scheduled partition under three option combinations and compares
 * the names in order, then the window counts and widths of the bank reassigners. The two longer
 * expected lists are derived from one base list, so the default order is written down once.
 */
#include "virtual/scheduling/mutators/optimizer_mutators.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/mutators/reassign_banks.h"

namespace ruvo::compile::schedule {
namespace {

using testing::PartitionFixture;

TEST(OptimizerMutators, TheListFollowsTheOptionsAndTheWholeCode) {
  const std::vector<std::string> base = {"MoveInstructions",
                                         "MoveConflictingBuffers<0>",
                                         "ShuffleSuperConvInstructionOrder",
                                         "RotateSuperConvInstructionOrder",
                                         "SpreadSuperConv",
                                         "RemoveUnusedDuplicatedBuffers",
                                         "DuplicateConflictingBuffers",
                                         "ReassignBanks",
                                         "ReassignBanks"};
  std::vector<std::string> with_allocation = base;
  // Index 2 is directly behind MoveConflictingBuffers<0>, so the two forms stand side by side; the
  // comparison below is ordered, so the place matters as much as the name.
  with_allocation.insert(with_allocation.begin() + 2, "MoveConflictingBuffers<1>");
  std::vector<std::string> with_pool = base;
  with_pool.push_back("ActChangeOrder");

  PartitionFixture f;
  f.AddSuperConv(2, 0);
  Partition& partition = f.Build();
  partition.Schedule(partition.solution(), false);
  // The whole code decides on the act-order move, not the partition's.
  compile::testing::CodeBuilder pooled;
  // This code holds one load and the max pool that reads its tile. It never enters the partition,
  // whose own code has no pool, so ActChangeOrder in the third case can come from nothing but the
  // code argument.
  pooled.Add(compile::testing::LoadTileInto(compile::testing::D(9, 1)), compile::testing::Id(9, 1));
  instructions::RunMaxPool pool;
  pool.dest = compile::testing::D(9, 2);
  pool.dbuf = compile::testing::D(9, 1);
  pooled.Add(pool, compile::testing::Id(9, 2));

  struct Case {
    bool consider_allocation;
    bool whole_code_pools;
    const std::vector<std::string>* names;
  };
  const Case kCases[] = {
      {false, false, &base},
      {true, false, &with_allocation},
      {false, true, &with_pool},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.consider_allocation << c.whole_code_pools);
    const auto list = OptimizerMutators(partition, c.whole_code_pools ? pooled.get() : f.code.get(),
                                        c.consider_allocation);
    std::vector<std::string> names;
    for (const auto& mutator : list) names.push_back(mutator->Name());
    EXPECT_EQ(names, *c.names);
    // Eight windows first, then four, 2000 cycles each.
    std::vector<size_t> windows;
    for (const auto& mutator : list) {
      // Both reassigners report the same name, so the name check cannot tell them apart; the
      // number of widths, one per window, does.
      if (const auto* banks = dynamic_cast<const ReassignBanks*>(mutator.get())) {
        // The expected vector borrows its length from the actual one, so this line checks the
        // values alone and the lengths are checked through the windows vector.
        EXPECT_EQ(banks->widths(), std::vector<int32_t>(banks->widths().size(), 2000));
        windows.push_back(banks->widths().size());
      }
    }
    EXPECT_EQ(windows, (std::vector<size_t>{8, 4}));
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

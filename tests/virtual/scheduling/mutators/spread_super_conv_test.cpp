/*
 * Checks when a super convolution is proposed for spreading over several units, and over how many.
 * Each test puts one super convolution on a chosen unit, builds the partition, passes its solution
 * to Init and then reads the proposals from Next. The outcome depends on the interconnect mode,
 * the number of convolutions, the unit, an existing spread and the number of memory banks.
 */
#include "virtual/scheduling/mutators/spread_super_conv.h"

#include <gtest/gtest.h>

#include "virtual/scheduling/mutators/partition_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using testing::EightConvUnits;
using testing::OutputsUsed;
using testing::PartitionFixture;

TEST(SpreadSuperConv, NothingWithoutAnInterconnectMode) {
  PartitionFixture f;
  f.AddSuperConv(8, 3);
  Partition& partition = f.Build();
  SpreadSuperConv mutator(partition);
  EXPECT_EQ(mutator.Name(), "SpreadSuperConv");
  mutator.Init(partition.solution());
  EXPECT_FALSE(mutator.Next().has_value());
  EXPECT_EQ(OutputsUsed(partition.random()), 0);  // the empty list's shuffle draws nothing
}

TEST(SpreadSuperConv, SpreadsOverTheChainOrTheActUnitsConvolutions) {
  struct Case {
    int32_t convs;
    int32_t unit;
    bool already_spread;
    int32_t want;  // 0: nothing proposed
  };
  // Six convolutions on unit 3 still give 4, though 6 is no multiple of 4, while the same six on
  // unit 1 give nothing. A spread already present, or a single convolution, also rules a proposal
  // out.
  const Case cases[] = {
      {8, 3, false, 4}, {6, 3, false, 4}, {6, 1, false, 0}, {8, 3, true, 0}, {1, 3, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.convs << " on unit " << c.unit);
    // Banks enough for the four inputs of each group to be read together.
    vyn::Arch arch = EightConvUnits();
    arch.data_mem_banks = 8;
    arch.weight_mem_banks = 8;
    PartitionFixture f(arch, "wide_input_mode: true");
    const SuperConvId sc = f.AddSuperConv(c.convs, c.unit);
    // Set before Build, so that the solution given to Init already carries the spread.
    if (c.already_spread) f.solution.spread_super_convs[sc] = 2;
    Partition& partition = f.Build();
    SpreadSuperConv mutator(partition);
    mutator.Init(partition.solution());
    const auto candidate = mutator.Next();
    ASSERT_EQ(candidate.has_value(), c.want != 0);
    if (candidate) {
      EXPECT_EQ(candidate->spread_super_convs.at(sc), c.want);
    }
    // One super convolution yields at most one proposal per Init, so the second request is empty
    // in all cases.
    EXPECT_FALSE(mutator.Next().has_value());
  }
}

TEST(SpreadSuperConv, NothingWhenTheBanksCannotSeparateAGroupsInputs) {
  // Two weight banks for four weights read together.
  PartitionFixture f(EightConvUnits(), "wide_input_mode: true");
  // The same eight convolutions on unit 3 are spread over 4 in the first case above, where the
  // arch has eight banks of each memory.
  f.AddSuperConv(8, 3);
  Partition& partition = f.Build();
  SpreadSuperConv mutator(partition);
  mutator.Init(partition.solution());
  EXPECT_FALSE(mutator.Next().has_value());
}

}  // namespace
}  // namespace ruvo::compile::schedule

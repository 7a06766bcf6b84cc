/*
 * Checks two mutators on small partitions: one moves a super convolution to another convolution
 * unit when one of its instructions had to wait, the other redraws banks within windows of the
 * schedule. Waiting spans are written straight into the partition's solution instead of coming
 * from a replay. The cases without a candidate also pin how many random outputs were used.
 */
#include "virtual/scheduling/mutators/move_instructions.h"

#include <gtest/gtest.h>

#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/mutators/reassign_banks.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InterconnectType;
using testing::OutputsUsed;
using testing::PartitionFixture;

TEST(MoveInstructions, MovesTheSuperConvolutionOfAWaitingAct) {
  PartitionFixture f;
  const SuperConvId sc = f.AddSuperConv(2, 1);
  Partition& partition = f.Build();
  const auto act = f.super_convs.at(sc).acts[0];
  // Only the act is marked as waiting, yet its whole super convolution has to move.
  partition.solution().waiting_instructions.spans_[act] = Span(50, 59);
  MoveInstructions mutator(partition);
  EXPECT_EQ(mutator.Name(), "MoveInstructions");
  mutator.Init(partition.solution());
  auto candidate = mutator.Next();
  ASSERT_TRUE(candidate.has_value());
  const Unit unit = candidate->super_conv_unit_of.at(sc);
  EXPECT_NE(unit, (Unit{Module::CONVOLUTION, 1}));
  // The act follows its convolutions to the act unit that serves their new unit, one for every
  // four convolution units: unit 3 would give act unit 0 and unit 5 act unit 1.
  EXPECT_EQ(candidate->non_conv_unit_of[act], (Unit{Module::ACT, unit.id / 4}));
  EXPECT_FALSE(mutator.Next().has_value());
}

TEST(MoveInstructions, NothingForAFrozenSuperConvolutionOrWithoutWaiting) {
  for (const bool frozen : {false, true}) {
    SCOPED_TRACE(frozen);
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(2, 1);
    const auto conv = f.super_convs.at(sc).convs[0];
    // Membership of a shared data group is what freezes the super convolution. Both passes set it
    // up; only the second also has something waiting, so only there is a pick drawn before the try
    // is given up.
    f.solution.interconnect_group_of[conv] = 1;
    f.solution.interconnect_groups[1] = {1, InterconnectType::SharedData, {conv}};
    Partition& partition = f.Build();
    if (frozen) partition.solution().waiting_instructions.spans_[conv] = Span(50, 59);
    MoveInstructions mutator(partition);
    mutator.Init(partition.solution());
    EXPECT_FALSE(mutator.Next().has_value());
    // The window draw, then the pick when something waited.
    EXPECT_EQ(OutputsUsed(partition.random()), frozen ? 2 : 1);
  }
}

TEST(ReassignBanks, AnEmptyWindowGivesNothingAfterTheWindowDraw) {
  PartitionFixture f;
  f.AddSuperConv(2, 1);
  Partition& partition = f.Build();
  // Installed but never run: no span, so every window is [0, 0].
  partition.SetListScheduler(partition.NewListScheduler());
  ReassignBanks mutator(partition, 4, std::vector<int32_t>(4, 2000), true);
  EXPECT_EQ(mutator.Name(), "ReassignBanks");
  mutator.Init(partition.solution());
  EXPECT_FALSE(mutator.Next().has_value());
  EXPECT_EQ(OutputsUsed(partition.random()), 1);
  EXPECT_EQ(mutator.widths(), std::vector<int32_t>(4, 2000));
}

TEST(ReassignBanks, OneWindowIsTooLongForAStretch) {
  PartitionFixture f;
  f.AddSuperConv(2, 1);
  Partition& partition = f.Build();
  // A single window leaves nothing to reassign: the try ends after one draw and the width stays at
  // 2000.
  ReassignBanks mutator(partition, 1, {2000}, true);
  mutator.Init(partition.solution());
  EXPECT_FALSE(mutator.Next().has_value());
  EXPECT_EQ(OutputsUsed(partition.random()), 1);
  EXPECT_EQ(mutator.widths(), std::vector<int32_t>{2000});
}

}  // namespace
}  // namespace ruvo::compile::schedule

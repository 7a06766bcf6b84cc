/*
 * Runs the mutator that drops unread buffer duplicates, once on a solution without duplicates and
 * once on a solution with two. Both tests call Init with the partition's solution and then Next,
 * and count the random outputs used: none without a candidate, one with it.
 */
#include "virtual/scheduling/mutators/remove_unused_duplicated_buffers.h"

#include <gtest/gtest.h>

#include "virtual/scheduling/mutators/partition_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::D;
using testing::OutputsUsed;
using testing::PartitionFixture;

TEST(RemoveUnusedDuplicatedBuffers, NothingWithoutDuplicatesAndNoDraw) {
  PartitionFixture f;
  f.AddSuperConv(2, 0);
  Partition& partition = f.Build();
  RemoveUnusedDuplicatedBuffers mutator(partition);
  EXPECT_EQ(mutator.Name(), "RemoveUnusedDuplicatedBuffers");
  mutator.Init(partition.solution());
  EXPECT_FALSE(mutator.Next().has_value());
  EXPECT_EQ(OutputsUsed(partition.random()), 0);
}

TEST(RemoveUnusedDuplicatedBuffers, DropsTheFirstUnreadDuplicateOnly) {
  PartitionFixture f;
  f.AddSuperConv(2, 0);
  // Set before Build, which copies the solution into the partition. Instance 0 is the one the
  // fixture made; the ids 4 and 6 differ from their positions in the list, and each needs its own
  // bank entry.
  f.solution.instances_of[D(1, 1)] = {0, 4, 6};
  f.solution.bank_of[{D(1, 1), 4}] = {Memory::DATA_M, 1};
  f.solution.bank_of[{D(1, 1), 6}] = {Memory::DATA_M, 3};
  Partition& partition = f.Build();
  // A list scheduler that read nothing: instance 0 stays all the same.
  partition.SetListScheduler(partition.NewListScheduler());
  RemoveUnusedDuplicatedBuffers mutator(partition);
  mutator.Init(partition.solution());
  const auto candidate = mutator.Next();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(OutputsUsed(partition.random()), 1);
  // Instance 6 is unread too, yet one candidate removes one duplicate: 4, the earlier in the list.
  EXPECT_EQ(candidate->instances_of.at(D(1, 1)), (std::vector<BufInstance::Id>{0, 6}));
  EXPECT_EQ(candidate->bank_of.count({D(1, 1), 4}), 0u);
  EXPECT_EQ(candidate->bank_of.at({D(1, 1), 6}), (Bank{Memory::DATA_M, 3}));
  // Nothing else differs.
  Solution expected = partition.solution();
  expected.instances_of[D(1, 1)] = {0, 6};
  expected.bank_of.erase({D(1, 1), 4});
  EXPECT_EQ(candidate->instances_of, expected.instances_of);
  EXPECT_EQ(candidate->bank_of, expected.bank_of);
  // The partition's solution still lists 4 and 6, but one Init yields no second candidate.
  EXPECT_FALSE(mutator.Next().has_value());
}

}  // namespace
}  // namespace ruvo::compile::schedule

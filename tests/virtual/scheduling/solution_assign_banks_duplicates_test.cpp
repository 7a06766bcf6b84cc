/*
 * Schedules a small partition and checks that AssignBanksDuplicates keeps instance 0 and the
 * duplicates that are read, drops the others, and leaves banks assigned earlier as they were.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::D;
using InstanceIds = std::vector<BufInstance::Id>;

TEST(AssignBanksDuplicates, DropsUnreadDuplicatesKeepsInstanceZeroAndExistingBanks) {
  testing::PartitionFixture f;
  f.AddSuperConv(2, 0);
  // One convolution reads D1.1: of its duplicates 7 and 9 at most one is
  // read. D1.2 has a single instance, left alone.
  f.solution.instances_of[D(1, 1)] = {0, 7, 9};
  f.solution.bank_of[{D(1, 1), 7}] = {Memory::DATA_M, 1};
  f.solution.bank_of[{D(1, 1), 9}] = {Memory::DATA_M, 3};
  Partition& partition = f.Build();
  Solution& solution = partition.solution();
  partition.Schedule(solution, false);
  // A copy, because the call below works on the same solution.
  const auto banks_before = solution.bank_of;
  const auto& readers = partition.list_scheduler().readers();
  const auto read = [&](BufInstance::Id id) {
    const auto it = readers.find({D(1, 1), id});
    // A count of zero is treated like a missing entry: nobody reads the instance.
    return it != readers.end() && it->second > 0;
  };
  // At least one duplicate must be unread, or the test would show no dropping.
  ASSERT_FALSE(read(7) && read(9));
  InstanceIds kept = {0};
  for (const BufInstance::Id id : {7, 9}) {
    if (read(id)) kept.push_back(id);
  }

  solution.AssignBanksDuplicates(partition);
  EXPECT_EQ(solution.instances_of.at(D(1, 1)), kept);
  EXPECT_EQ(solution.instances_of.at(D(1, 2)), InstanceIds{0});
  // Entries of dropped instances are checked too, so at() throws if one was erased.
  for (const auto& [instance, bank] : banks_before) EXPECT_EQ(solution.bank_of.at(instance), bank);
}

}  // namespace
}  // namespace ruvo::compile::schedule

#include "virtual/scheduling/list_scheduler_run.h"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo::compile::schedule {
namespace {

using Acc = buffer::Buffer<buffer::ACC>;

// The replay hands a unit's free banks out first in first out, and the bank
// an accumulator gets is written into the artefact: a released bank goes to
// the back of the line, also once the ring has wrapped, and a new run starts
// from the unit's banks in order whatever the last run left.
TEST(AccumulatorUnit, FreeBanksGoOutFirstInFirstOutAcrossTheRingsEnd) {
  AccumulatorUnit unit;
  unit.Reset(4, 3);
  std::vector<int32_t> taken;
  taken.push_back(unit.TakeFree());  // 4
  taken.push_back(unit.TakeFree());  // 5
  unit.Free(4);
  taken.push_back(unit.TakeFree());  // 6
  unit.Free(6);
  unit.Free(5);
  EXPECT_EQ(unit.free_count(), 3u);
  for (int n = 0; n < 3; ++n) taken.push_back(unit.TakeFree());
  EXPECT_EQ(taken, (std::vector<int32_t>{4, 5, 6, 4, 6, 5}));
  EXPECT_EQ(unit.free_count(), 0u);

  unit.Open(Acc{7});
  unit.Open(Acc{9});
  unit.Reset(4, 3);
  EXPECT_EQ(unit.open_count(), 0u);
  EXPECT_EQ(unit.TakeFree(), 4);
  EXPECT_EQ(unit.free_count(), 2u);
}

TEST(AccumulatorUnit, AnAccumulatorClosesOnceAndOnlyWhereItIsOpen) {
  AccumulatorUnit unit;
  unit.Reset(0, 2);
  unit.Open(Acc{7});
  unit.Open(Acc{9});
  EXPECT_TRUE(unit.IsOpen(Acc{7}));
  EXPECT_FALSE(unit.IsOpen(Acc{8}));
  EXPECT_FALSE(unit.Close(Acc{8}));
  EXPECT_TRUE(unit.Close(Acc{7}));
  EXPECT_FALSE(unit.Close(Acc{7}));
  EXPECT_FALSE(unit.IsOpen(Acc{7}));
  EXPECT_TRUE(unit.IsOpen(Acc{9}));
  EXPECT_EQ(unit.open_count(), 1u);
}

}  // namespace
}  // namespace ruvo::compile::schedule

/*
 * Checks an allocator that hands out addresses of one bank by first fit and keeps the free space
 * as ascending ranges that include both ends. Allocation cuts from the front of a range;
 * deallocation puts the range back and joins it to free neighbours.
 */
#include "virtual/scheduling/memory_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/refusal.h"

namespace ruvo::compile::schedule {
namespace {

using Ranges = std::vector<MemoryPool::AddrRange>;

// A bank [0, 99] with [10, 19] taken.
MemoryPool SplitPool() {
  MemoryPool pool(Memory::DATA_M, 0, 99);
  // The two calls take [0, 9] and [10, 19]; returning the first leaves a hole of 10 before the
  // free tail.
  pool.Allocate(10);
  pool.Allocate(10);
  pool.Deallocate({Memory::DATA_M, 0, 10});
  return pool;
}

TEST(MemoryPool, AllocatesFirstFitFromTheLowestAddress) {
  MemoryPool pool(Memory::WEIGHT_M, 100, 199);
  EXPECT_EQ(pool.Allocate(100), (PhysicalBuffer{Memory::WEIGHT_M, 100, 100}));
  EXPECT_TRUE(pool.free_ranges().empty());
  EXPECT_EQ(pool.Allocate(1), std::nullopt);

  MemoryPool split = SplitPool();  // free [0, 9], [20, 99]
  // Eleven words skip the hole of 10 and take 20 to 30; the next ten fill the hole exactly, so its
  // range disappears. The 69 words left cannot serve 70, and the failed request changes nothing.
  EXPECT_EQ(split.Allocate(11), (PhysicalBuffer{Memory::DATA_M, 20, 11}));
  EXPECT_EQ(split.Allocate(10), (PhysicalBuffer{Memory::DATA_M, 0, 10}));
  EXPECT_EQ(split.free_ranges(), (Ranges{{31, 99}}));
  EXPECT_EQ(split.Allocate(70), std::nullopt);
  EXPECT_EQ(split.free_ranges(), (Ranges{{31, 99}}));
  EXPECT_EQ(split.Allocate(0), std::nullopt);
}

TEST(MemoryPool, ReturnedRangesMergeWithTheirFreeNeighbours) {
  struct Case {
    const char* name;
    PhysicalBuffer returned;
    Ranges want;
  };
  // Free [0, 9] and [20, 29] in a bank [0, 29].
  const Case kCases[] = {
      {"between both", {Memory::DATA_M, 10, 10}, {{0, 29}}},
      {"next to the left one", {Memory::DATA_M, 10, 5}, {{0, 14}, {20, 29}}},
      {"next to the right one", {Memory::DATA_M, 15, 5}, {{0, 9}, {15, 29}}},
      {"apart from both", {Memory::DATA_M, 12, 3}, {{0, 9}, {12, 14}, {20, 29}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MemoryPool pool(Memory::DATA_M, 0, 29);
    pool.Allocate(10);
    pool.Allocate(10);
    pool.Deallocate({Memory::DATA_M, 0, 10});
    pool.Deallocate(c.returned);
    EXPECT_EQ(pool.free_ranges(), c.want);
  }
}

TEST(MemoryPool, ARangeOutsideTheBankIsAnInternalError) {
  MemoryPool pool(Memory::DATA_M, 0, 99);
  pool.Allocate(100);
  // Offset 91 lies in the bank, but ten words from there end at 100, one past the last address.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                pool.Deallocate({Memory::DATA_M, 91, 10});
              }),
              ::testing::ContainsRegex("Check failed: pbuf.offset >= start_"));
}

}  // namespace
}  // namespace ruvo::compile::schedule

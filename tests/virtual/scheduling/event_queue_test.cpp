#include "virtual/scheduling/event_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using Ids = std::vector<InstrId>;

TEST(EventQueue, EarliestCycleFirstAndOneCycleInTheOrderAdded) {
  EventQueue events;
  events.emplace(30, InstrId{1});
  events.emplace(10, InstrId{2});
  events.emplace(30, InstrId{3});
  events.emplace(10, InstrId{0});
  events.emplace(20, InstrId{5});
  events.emplace(10, InstrId{4});
  ASSERT_EQ(events.earliest(), 10);
  EXPECT_EQ(events.PopEarliest(), (Ids{InstrId{2}, InstrId{0}, InstrId{4}}));
  // An event added at the cycle being worked on comes next, not lost.
  events.emplace(10, InstrId{6});
  EXPECT_EQ(events.PopEarliest(), Ids{InstrId{6}});
  EXPECT_EQ(events.PopEarliest(), Ids{InstrId{5}});
  events.emplace(30, InstrId{7});
  EXPECT_EQ(events.PopEarliest(), (Ids{InstrId{1}, InstrId{3}, InstrId{7}}));
  EXPECT_TRUE(events.empty());

  // A cleared queue keeps nothing of what it held.
  events.emplace(5, InstrId{8});
  events.clear();
  events.emplace(9, InstrId{9});
  EXPECT_EQ(events.size(), 1u);
  EXPECT_EQ(events.PopEarliest(), Ids{InstrId{9}});
}

}  // namespace
}  // namespace ruvo::compile::schedule

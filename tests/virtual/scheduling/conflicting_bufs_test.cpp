/*
 * Checks the ranking of buffer instances by how long they conflict. Conflicts are recorded per
 * instruction and instance as inclusive spans; Get adds up those that touch a window, leaves out
 * excluded instances and lists the longest total first.
 */
#include "virtual/scheduling/conflicting_bufs.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::schedule {
namespace {

using testing::D;
using testing::Id;
using testing::W;
using Instances = std::vector<BufInstance>;

// x orders before y, so a result of {y, x} can come only from the totals and not from instance
// order.
const BufInstance x = DupOf<buffer::XBuf>(D(0, 1), 0);
const BufInstance y = DupOf<buffer::XBuf>(D(0, 2), 0);

ConflictingBufs Recorded() {
  ConflictingBufs bufs;
  // Both ends of a span count: 10 to 19 is 10 cycles, 30 to 34 is 5 and 12 to 40 is 29.
  bufs.conflicts.emplace(std::tuple(Id(0, 1), x), Span(10, 19));
  bufs.conflicts.emplace(std::tuple(Id(0, 2), x), Span(30, 34));
  bufs.conflicts.emplace(std::tuple(Id(0, 1), y), Span(12, 40));
  return bufs;
}

TEST(ConflictingBufs, RanksByTheWholeConflictTimeTouchingTheWindow) {
  struct Case {
    const char* name;
    Span window;
    std::set<BufInstance> excluded;
    Instances ranked;
  };
  const Case kCases[] = {
      // x 10 + 5, y 29.
      {"all", Span(0, 100), {}, {y, x}},
      // (I1, x) lies outside; y counts its 29 cycles unclipped against x's 5.
      {"part", Span(25, 35), {}, {y, x}},
      {"after every conflict", Span(50, 60), {}, {}},
      {"y excluded", Span(0, 100), {y}, {x}},
      // Touching in the last cycle counts x's 10 whole; y overlaps too.
      {"touching", Span(19, 19), {}, {y, x}},
      {"touching only x", Span(5, 10), {}, {x}},
  };
  const ConflictingBufs bufs = Recorded();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bufs.Get(c.window, c.excluded), c.ranked);
  }
  // With nothing recorded the ranking is empty, even for a wide window.
  EXPECT_TRUE(ConflictingBufs().Get(Span(0, 100), {}).empty());
}

TEST(ConflictingBufs, EqualTotalsKeepInstanceOrderInShortLists) {
  // Totals 5, 9, 5, 9, 5 in instance order; the weight buffer orders after
  // every data buffer whatever its id.
  const Instances instances{DupOf<buffer::XBuf>(D(0, 1), 0), DupOf<buffer::XBuf>(D(0, 1), 3),
                            DupOf<buffer::XBuf>(D(0, 2), 0), DupOf<buffer::XBuf>(D(0, 9), 0),
                            DupOf<buffer::XBuf>(W(0, 1), 0)};
  const int64_t durations[] = {5, 9, 5, 9, 5};
  ConflictingBufs bufs;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    // The end is inclusive, hence the minus one: a duration of 5 becomes Span(0, 4). All of them
    // start at 0, so the one-cycle window below touches each and still counts it whole.
    bufs.conflicts.emplace(std::tuple(Id(0, 1), instances[i]), Span(0, durations[i] - 1));
  }
  EXPECT_EQ(bufs.Get(Span(0, 0), {}),
            (Instances{instances[1], instances[3], instances[0], instances[2], instances[4]}));
}

}  // namespace
}  // namespace ruvo::compile::schedule

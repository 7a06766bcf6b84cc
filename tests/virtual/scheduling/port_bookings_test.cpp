/*
 * Checks that `FindBooking` finds a span in a port's ordered, disjoint bookings only when both its
 * start and its end match, and returns the end iterator otherwise.
 */
#include "virtual/scheduling/port_bookings.h"

#include <gtest/gtest.h>

#include <vector>

namespace ruvo::compile::schedule {
namespace {

TEST(PortBookings, FindsExactlyTheEqualBooking) {
  struct Case {
    const char* what;
    Span span;
    int found;  // index into the port, -1 for none
  };
  const Case kCases[] = {
      {"first", Span(0, 3), 0},
      {"middle", Span(5, 9), 1},
      {"last, one cycle", Span(12, 12), 2},
      {"start held, end not", Span(5, 8), -1},
      {"end held, start not", Span(4, 9), -1},
      {"between bookings", Span(10, 11), -1},
      {"before all", Span(-3, -1), -1},
      {"after all", Span(13, 20), -1},
  };
  // The middle booking carries a third argument that the searched Span(5, 9) lacks, and it must
  // still be found.
  std::vector<Span> port = {Span(0, 3), Span(5, 9, true), Span(12, 12)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const auto at = FindBooking(port, c.span);
    EXPECT_EQ(at == port.end() ? -1 : static_cast<int>(at - port.begin()), c.found);
  }
  std::vector<Span> empty;
  EXPECT_EQ(FindBooking(empty, Span(0, 0)), empty.end());
}

}  // namespace
}  // namespace ruvo::compile::schedule

#pragma once
// A memory port's bookings as the list scheduler keeps them: spans in start
// order that never overlap, so a booking is found by its start.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

// The booking equal to span (the temporary mark takes no part), or end()
// when the port holds none.
inline std::vector<Span>::iterator FindBooking(std::vector<Span>& port, const Span& span) {
  auto it = std::lower_bound(port.begin(), port.end(), span.start,
                             [](const Span& booking, int64_t start) { return booking.start < start; });
  for (; it != port.end() && it->start == span.start; ++it) {
    if (*it == span) return it;
  }
  return port.end();
}

}  // namespace ruvo::compile::schedule

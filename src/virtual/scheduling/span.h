#pragma once
// An inclusive interval of cycles: the time an instruction holds its unit,
// waits, or books a memory port, and the windows the optimiser works on.

#include <cstdint>
#include <ostream>

namespace ruvo::compile::schedule {

struct Span {
  Span() = default;
  // start after end is an internal error "s <= e".
  Span(int64_t s, int64_t e, bool temporary = false);

  int64_t Duration() const { return end - start + 1; }

  // The temporary mark takes no part.
  bool operator==(const Span& other) const { return start == other.start && end == other.end; }

  int64_t start = 0;
  int64_t end = 0;
  bool temporary = false;  // a port booking the list scheduler may still take back
};

// "[" start "," end "]".
std::ostream& operator<<(std::ostream& os, const Span& span);

}  // namespace ruvo::compile::schedule

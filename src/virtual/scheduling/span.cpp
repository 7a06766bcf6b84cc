/*
 * Rejects a span that ends before it starts, so Duration is at least 1: s == e is one cycle.
 */
#include "virtual/scheduling/span.h"

#include "ir/internal_check.h"

namespace ruvo::compile::schedule {

Span::Span(int64_t s, int64_t e, bool temporary) : start(s), end(e), temporary(temporary) {
  RUVO_CHECK(s <= e);
}

std::ostream& operator<<(std::ostream& os, const Span& span) {
  return os << "[" << span.start << "," << span.end << "]";
}

}  // namespace ruvo::compile::schedule

#include "virtual/scheduling/span.h"

#include <glog/logging.h>

namespace ruvo::compile::schedule {

Span::Span(int64_t s, int64_t e, bool temporary) : start(s), end(e), temporary(temporary) {
  CHECK(s <= e);
}

std::ostream& operator<<(std::ostream& os, const Span& span) {
  return os << "[" << span.start << "," << span.end << "]";
}

}  // namespace ruvo::compile::schedule

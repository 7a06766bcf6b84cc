#include "virtual/scheduling/conflicting_bufs.h"

#include <algorithm>
#include <cstdint>

namespace ruvo::compile::schedule {

std::vector<BufInstance> ConflictingBufs::Get(const Span& window,
                                              const std::set<BufInstance>& excluded) const {
  std::map<BufInstance, int64_t> totals;
  for (const auto& [key, span] : conflicts) {
    if (span.start <= window.end && span.end >= window.start) {
      totals[std::get<BufInstance>(key)] += span.Duration();
    }
  }
  std::vector<BufInstance> candidates;
  for (const auto& [instance, total] : totals) {
    if (!excluded.contains(instance)) candidates.push_back(instance);
  }
  // Unstable on purpose: libstdc++'s sort decides the order of equal totals,
  // and the mutators' later random draws depend on it.
  std::sort(candidates.begin(), candidates.end(),
            [&totals](const BufInstance& a, const BufInstance& b) {
              return totals.at(a) > totals.at(b);
            });
  return candidates;
}

}  // namespace ruvo::compile::schedule

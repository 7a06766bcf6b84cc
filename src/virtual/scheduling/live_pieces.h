#pragma once
// Cuts time into the pieces in which the set of live elements stays the
// same, for elements live over closed intervals. Two elements overlap exactly
// when some piece holds both, which is what the bank colourings need.

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

// In time order; pieces where nothing lives are left out, and a piece equal
// to the one before is not repeated.
template <class T>
std::vector<std::set<T>> LivePieces(const std::vector<std::pair<T, Span>>& ranges) {
  // An interval [s, e] opens at s and closes after e: at one time, opens
  // come before closes.
  enum Kind { kOpen = 0, kClose = 1 };
  std::vector<std::tuple<int64_t, Kind, T>> events;
  for (const auto& [element, span] : ranges) {
    events.emplace_back(span.start, kOpen, element);
    events.emplace_back(span.end, kClose, element);
  }
  std::sort(events.begin(), events.end());
  std::vector<std::set<T>> pieces;
  std::multiset<T> live;
  for (size_t i = 0; i < events.size();) {
    const int64_t time = std::get<0>(events[i]);
    const Kind kind = std::get<1>(events[i]);
    for (; i < events.size() && std::get<0>(events[i]) == time && std::get<1>(events[i]) == kind;
         ++i) {
      if (kind == kOpen) {
        live.insert(std::get<2>(events[i]));
      } else {
        live.erase(live.find(std::get<2>(events[i])));
      }
    }
    // After the closes at time, the next piece starts at time + 1; it is
    // empty when opens follow right there.
    if (kind == kClose && i < events.size() && std::get<1>(events[i]) == kOpen &&
        std::get<0>(events[i]) == time + 1) {
      continue;
    }
    const std::set<T> now(live.begin(), live.end());
    if (!now.empty() && (pieces.empty() || pieces.back() != now)) pieces.push_back(now);
  }
  return pieces;
}

}  // namespace ruvo::compile::schedule

#pragma once
// Memory cells of the data effects: with range checks, or without them where
// the effect has checked every address it touches beforehand (and whether
// its destinations overlap). Effects that
// run without checks also run without trace and reference comparison, so
// the checked form is the one that reports.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "vyn/ip-api/basic_instructions.h"

namespace ruvo::sim::detail {

using Checked = std::true_type;
using Unchecked = std::false_type;

template <bool kChecked, class T>
T& Cell(std::vector<T>& lane, uint64_t address) {
  if constexpr (kChecked) {
    return lane.at(address);
  } else {
    return lane[address];
  }
}

template <bool kChecked, class T>
const T& Cell(const std::vector<T>& lane, uint64_t address) {
  if constexpr (kChecked) {
    return lane.at(address);
  } else {
    return lane[address];
  }
}

// Whether base + offset, the last address an effect touches, lies below size.
inline bool Below(uint64_t base, uint64_t offset, uint64_t size) { return offset < size && base < size - offset; }

// Whether two of the ranges of `span` words from the destinations overlap,
// which makes the element order decide which value a word keeps.
inline bool Overlapping(const vyn::AddressList& destinations, uint64_t span) {
  for (size_t a = 0; a < destinations.size(); ++a) {
    for (size_t b = a + 1; b < destinations.size(); ++b) {
      const uint32_t low = std::min(destinations[a], destinations[b]);
      if (std::max(destinations[a], destinations[b]) - low < span) return true;
    }
  }
  return false;
}

}  // namespace ruvo::sim::detail

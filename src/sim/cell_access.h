#pragma once
// Memory cells of the data effects: with range checks, or without them where
// the effect has checked every address it touches beforehand. Effects that
// run without checks also run without trace and reference comparison, so
// the checked form is the one that reports.

#include <cstdint>
#include <type_traits>
#include <vector>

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

}  // namespace ruvo::sim::detail

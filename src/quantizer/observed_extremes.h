#pragma once
// The running minimum and maximum of the values an observer sees, found by
// vector lanes and parallel chunks yet equal, bit for bit, to one scan in
// order that replaces an extreme only by a strictly smaller (larger) value.

#include <cstdint>

namespace ruvo::quantizer {

struct Extremes {
  float min;
  float max;
};

// The extremes of `start` and the n values: NaN never counts, nor does an
// infinity when `finite_only`; of equal values (the two zeros) the earliest
// stays, `start` before every value.
Extremes ScanExtremes(const float* data, uint64_t n, Extremes start, bool finite_only);

}  // namespace ruvo::quantizer

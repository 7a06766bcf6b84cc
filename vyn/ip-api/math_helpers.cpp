#include "vyn/ip-api/math_helpers.h"

#include <bit>
#include <stdexcept>
#include <string>

namespace ruvo::vyn {

int32_t Log2Ceil(int64_t x) {
  const uint64_t y = x == 0 ? 0 : static_cast<uint64_t>(x) - 1;
  return static_cast<int32_t>(std::bit_width(y));
}

int32_t Log2Up(int64_t x) {
  const int32_t k = Log2Ceil(x);
  return k >= 1 ? k : 1;
}

int32_t Log2Floor(int64_t x) {
  const int32_t k = Log2Ceil(x);
  // The power is formed in 64 bits: for k of 64 the shift would be undefined,
  // and no 64-bit value equals 2^64.
  const bool exact = k < 64 && static_cast<uint64_t>(x) == (uint64_t{1} << k);
  return exact ? k : k - 1;
}

int64_t RoundUpTo(int64_t x, int64_t m) {
  if (m < 1) throw std::invalid_argument("RoundUpTo: multiple must be at least 1, got " + std::to_string(m));
  int64_t sum = 0;
  if (__builtin_add_overflow(x, m - 1, &sum)) {
    throw std::invalid_argument("RoundUpTo: " + std::to_string(x) + " overflows");
  }
  return m * (sum / m);
}

}  // namespace ruvo::vyn

#pragma once
// The harness's own draws over std::mt19937_64: the standard distributions
// give other values on other library versions, and a seed must name the
// same case everywhere.

#include <cstdint>
#include <random>
#include <vector>

namespace ruvo::differential {

class Draws {
 public:
  explicit Draws(uint64_t seed) : gen_(seed) {}

  // Uniform in [0, n) for n >= 1; the modulo bias of a 64-bit draw is
  // negligible for the small ranges used here.
  int32_t Below(int32_t n) { return static_cast<int32_t>(gen_() % static_cast<uint64_t>(n)); }
  // Uniform in [lo, hi].
  int32_t Between(int32_t lo, int32_t hi) { return lo + Below(hi - lo + 1); }
  // True with `percent` chances in a hundred.
  bool Percent(int32_t percent) { return Below(100) < percent; }
  template <typename T>
  const T& Pick(const std::vector<T>& items) {
    return items[static_cast<size_t>(Below(static_cast<int32_t>(items.size())))];
  }

 private:
  std::mt19937_64 gen_;
};

}  // namespace ruvo::differential

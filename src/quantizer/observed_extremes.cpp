#include "quantizer/observed_extremes.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace ruvo::quantizer {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint64_t kLanes = 4;  // one SSE register: wider vectors spill without AVX
constexpr uint64_t kChunk = uint64_t{1} << 16;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

bool Counts(float x, bool finite_only) { return finite_only ? x > -kInf && x < kInf : x == x; }

// The earliest counted value of `data` equal to `value`: the one a scan in
// order keeps. Values equal only when their bits are, but for the zeros.
float Earliest(const float* data, uint64_t n, float value, bool finite_only) {
  if (value != 0.0f) return value;
  for (uint64_t i = 0; i < n; ++i) {
    if (Counts(data[i], finite_only) && data[i] == 0.0f) return data[i];
  }
  return value;
}

// One chunk from (+inf, -inf), which a scan keeps only if nothing beats them:
// the same as a scan that never started.
Extremes ScanChunk(const float* data, uint64_t n, bool finite_only) {
  Lanes lo, hi;
  for (uint64_t j = 0; j < kLanes; ++j) {
    lo[j] = kInf;
    hi[j] = -kInf;
  }
  uint64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes x;
    __builtin_memcpy(&x, data + i, sizeof(x));
    if (finite_only) {
      const auto finite = (x > -kInf) & (x < kInf);
      lo = (finite & (x < lo)) ? x : lo;
      hi = (finite & (x > hi)) ? x : hi;
    } else {
      lo = x < lo ? x : lo;
      hi = x > hi ? x : hi;
    }
  }
  Extremes e{kInf, -kInf};
  for (uint64_t j = 0; j < kLanes; ++j) {
    if (lo[j] < e.min) e.min = lo[j];
    if (hi[j] > e.max) e.max = hi[j];
  }
  for (; i < n; ++i) {
    const float x = data[i];
    if (!Counts(x, finite_only)) continue;
    if (x < e.min) e.min = x;
    if (x > e.max) e.max = x;
  }
  return {Earliest(data, n, e.min, finite_only), Earliest(data, n, e.max, finite_only)};
}

}  // namespace

// A scan over chunks A then B equals the scan over A followed by one step
// with B's own result: B's earliest extreme replaces the running one exactly
// when some value of B would have.
Extremes ScanExtremes(const float* data, uint64_t n, Extremes start, bool finite_only) {
  const uint64_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<Extremes> found(chunks);
#pragma omp parallel for schedule(static) if (chunks > 1)
  for (uint64_t c = 0; c < chunks; ++c) {
    const uint64_t begin = c * kChunk;
    found[c] = ScanChunk(data + begin, std::min(kChunk, n - begin), finite_only);
  }
  Extremes e = start;
  for (const Extremes& f : found) {
    if (f.min < e.min) e.min = f.min;
    if (f.max > e.max) e.max = f.max;
  }
  return e;
}

}  // namespace ruvo::quantizer

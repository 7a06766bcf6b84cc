#include "quantizer/observed_extremes.h"

#include <omp.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace ruvo::quantizer {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr uint64_t kLanes = 4;  // one SSE register: wider vectors spill without AVX
// Independent accumulators, so that one lane's minimum does not wait for
// its previous step.
constexpr uint64_t kAccumulators = 4;
constexpr uint64_t kStep = kLanes * kAccumulators;
// Fewer values per thread cost more to hand out than to scan.
constexpr uint64_t kMinPart = uint64_t{1} << 14;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneBits = int32_t __attribute__((vector_size(kLanes * sizeof(int32_t))));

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

// Infinities become NaN, which no comparison below takes.
Lanes WithoutInfinities(Lanes x) {
  LaneBits bits;
  __builtin_memcpy(&bits, &x, sizeof(bits));
  const LaneBits non_finite = (bits & 0x7fffffff) >= 0x7f800000;
  bits |= non_finite & 0x7fc00000;
  __builtin_memcpy(&x, &bits, sizeof(x));
  return x;
}

// One chunk from (+inf, -inf), which a scan keeps only if nothing beats them:
// the same as a scan that never started. Which of two equal values a lane
// keeps does not matter: they differ only for the zeros, which Earliest
// settles.
Extremes ScanChunk(const float* data, uint64_t n, bool finite_only) {
  Lanes lo[kAccumulators], hi[kAccumulators];
  for (uint64_t a = 0; a < kAccumulators; ++a) {
    for (uint64_t j = 0; j < kLanes; ++j) {
      lo[a][j] = kInf;
      hi[a][j] = -kInf;
    }
  }
  uint64_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    for (uint64_t a = 0; a < kAccumulators; ++a) {
      Lanes x;
      __builtin_memcpy(&x, data + i + a * kLanes, sizeof(x));
      if (finite_only) x = WithoutInfinities(x);
      lo[a] = x < lo[a] ? x : lo[a];
      hi[a] = x > hi[a] ? x : hi[a];
    }
  }
  Extremes e{kInf, -kInf};
  for (uint64_t a = 0; a < kAccumulators; ++a) {
    for (uint64_t j = 0; j < kLanes; ++j) {
      if (lo[a][j] < e.min) e.min = lo[a][j];
      if (hi[a][j] > e.max) e.max = hi[a][j];
    }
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
  const uint64_t parts = std::clamp<uint64_t>(n / kMinPart, 1, static_cast<uint64_t>(omp_get_max_threads()));
  std::vector<Extremes> found(parts);
#pragma omp parallel for schedule(static) if (parts > 1)
  for (uint64_t p = 0; p < parts; ++p) {
    const uint64_t begin = n * p / parts, end = n * (p + 1) / parts;
    found[p] = ScanChunk(data + begin, end - begin, finite_only);
  }
  Extremes e = start;
  for (const Extremes& f : found) {
    if (f.min < e.min) e.min = f.min;
    if (f.max > e.max) e.max = f.max;
  }
  return e;
}

}  // namespace ruvo::quantizer

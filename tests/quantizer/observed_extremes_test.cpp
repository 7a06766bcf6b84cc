#include "quantizer/observed_extremes.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

namespace ruvo::quantizer {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof(b));
  return b;
}

// The scan the lanes and chunks must reproduce: one value after the other,
// replaced only by a strictly smaller (larger) counted value.
Extremes Scan(const std::vector<float>& v, Extremes e, bool finite_only) {
  for (const float x : v) {
    if (finite_only && !std::isfinite(x)) continue;
    if (x < e.min) e.min = x;
    if (x > e.max) e.max = x;
  }
  return e;
}

TEST(ScanExtremes, TheEarlierZeroStaysAndNonCountedValuesAreSkipped) {
  struct Case {
    std::vector<float> values;
    bool finite_only;
    float min, max;  // compared bit for bit
  };
  const Extremes none{kInf, -kInf};
  const Case kCases[] = {
      {{0.0f, -0.0f}, false, 0.0f, 0.0f},
      {{-0.0f, 0.0f}, false, -0.0f, -0.0f},
      {{3.0f, -0.0f, 0.0f, 5.0f}, false, -0.0f, 5.0f},
      {{-2.0f, 0.0f, -0.0f}, false, -2.0f, 0.0f},
      {{kNaN, 1.0f, kNaN}, false, 1.0f, 1.0f},
      {{-kInf, 1.0f, kInf}, false, -kInf, kInf},
      {{-kInf, 1.0f, kInf, 2.0f}, true, 1.0f, 2.0f},
  };
  for (const Case& c : kCases) {
    // Each case alone, and behind 70000 ones so that it ends a second chunk
    // and lane positions shift.
    for (const size_t lead : {size_t{0}, size_t{70000}}) {
      std::vector<float> v(lead, 1.0f);
      v.insert(v.end(), c.values.begin(), c.values.end());
      const Extremes e = ScanExtremes(v.data(), v.size(), none, c.finite_only);
      SCOPED_TRACE(lead);
      EXPECT_EQ(Bits(e.min), Bits(lead > 0 && c.min > 1.0f ? 1.0f : c.min));
      EXPECT_EQ(Bits(e.max), Bits(lead > 0 && c.max < 1.0f ? 1.0f : c.max));
    }
  }
  // The start counts before every value.
  const std::vector<float> zeros{-0.0f, -0.0f};
  const Extremes e = ScanExtremes(zeros.data(), zeros.size(), {0.0f, 0.0f}, false);
  EXPECT_EQ(Bits(e.min), Bits(0.0f));
  EXPECT_EQ(Bits(e.max), Bits(0.0f));
}

TEST(ScanExtremes, EqualsTheScanInOrderOnRandomData) {
  std::mt19937_64 gen(5489);
  const float specials[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 3.5f, -3.5f};
  const int threads = omp_get_max_threads();
  for (const int team : {threads, 1, 3}) {
    omp_set_num_threads(team);
    for (const size_t n : {size_t{1}, size_t{7}, size_t{8}, size_t{65536}, size_t{65537}, size_t{300001}}) {
      std::vector<float> v(n);
      for (auto& x : v) {
        const uint64_t r = gen();
        // Mostly small integers and their negatives, so ties are frequent.
        x = r % 5 == 0 ? specials[(r >> 8) % 7] : static_cast<float>(static_cast<int32_t>((r >> 16) % 9) - 4);
      }
      for (const bool finite_only : {false, true}) {
        for (const Extremes start : {Extremes{kInf, -kInf}, Extremes{0.0f, -0.0f}, Extremes{-9.0f, 9.0f}}) {
          SCOPED_TRACE(::testing::Message() << "n " << n << " finite_only " << finite_only << " threads " << team);
          const Extremes want = Scan(v, start, finite_only);
          const Extremes got = ScanExtremes(v.data(), n, start, finite_only);
          EXPECT_EQ(Bits(got.min), Bits(want.min));
          EXPECT_EQ(Bits(got.max), Bits(want.max));
        }
      }
    }
  }
  omp_set_num_threads(threads);
}

}  // namespace
}  // namespace ruvo::quantizer

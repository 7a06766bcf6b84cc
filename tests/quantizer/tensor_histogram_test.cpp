#include "quantizer/tensor_histogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

namespace ruvo::quantizer {
namespace {

// Binning one value at a time in float, as the histogram's counts are defined.
std::vector<float> CountOneByOne(std::vector<float> hist, const std::vector<float>& data, float lo,
                                 float hi) {
  const float scale = 2048.0f / (hi - lo);
  const float last = 2047.0f;
  for (const float x : data) {
    if (!(x >= lo && x <= hi)) continue;
    const float position = x == hi ? last : std::fmin((x - lo) * scale, last);
    hist[position > 0.0f ? static_cast<size_t>(position) : 0] += 1.0f;
  }
  return hist;
}

TEST(TensorHistogram, ComputeCountsAsOneValueAtATime) {
  std::mt19937_64 gen(5489);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int threads = omp_get_max_threads();
  // One thread counts 2^21 + 5 values in several batches; three split them
  // at uneven places.
  for (const int team : {threads, 1, 3}) {
    omp_set_num_threads(team);
    for (const size_t n : {size_t{5}, size_t{65536}, size_t{200003}, (size_t{1} << 21) + 5}) {
      std::vector<float> data(n);
      for (auto& x : data) {
        const uint64_t r = gen();
        // Inside, on both ends, outside and NaN.
        const float choices[] = {-1.0f, 3.0f, -1.5f, 3.5f, nan};
        x = r % 8 < 5 ? choices[r % 8] : -1.0f + 4.0f * static_cast<float>(r >> 40) / 16777216.0f;
      }
      SCOPED_TRACE(::testing::Message() << "n " << n << " threads " << team);
      TensorHistogram h;
      h.Compute(data.data(), n, -1.0f, 3.0f, 0.0f, 0.0f);
      const auto once = CountOneByOne(std::vector<float>(2048, 0.0f), data, -1.0f, 3.0f);
      EXPECT_EQ(h.hist(), once);
      h.Compute(data.data(), n, -1.0f, 3.0f, 0.0f, 0.0f);  // adds to what it holds
      EXPECT_EQ(h.hist(), CountOneByOne(once, data, -1.0f, 3.0f));
    }
  }
  omp_set_num_threads(threads);
}

// Ranges whose width overflows or whose scale does: positions turn NaN or
// infinite, and every value still lands in the bin the one-by-one count gives.
TEST(TensorHistogram, ComputeOnExtremeRangesCountsAsOneValueAtATime) {
  const float max = std::numeric_limits<float>::max();
  const float inf = std::numeric_limits<float>::infinity();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float lo, hi;
  };
  const Case kCases[] = {{-max, max}, {-max, 0.0f}, {0.0f, tiny}, {1.0f, std::nextafter(1.0f, 2.0f)}, {-3.0f, 5.0f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.lo << " " << c.hi);
    // Each value in every position of a four-lane group, and once alone at the end.
    const std::vector<float> values{c.lo, c.hi, 0.5f * c.lo + 0.5f * c.hi, -0.0f, nan, inf, -inf, tiny, 1.0f};
    std::vector<float> data;
    for (size_t shift = 0; shift < 4; ++shift) {
      data.insert(data.end(), shift, 0.0f);
      data.insert(data.end(), values.begin(), values.end());
    }
    data.push_back(c.hi);
    TensorHistogram h;
    h.Compute(data.data(), data.size(), c.lo, c.hi, 0.0f, 0.0f);
    EXPECT_EQ(h.hist(), CountOneByOne(std::vector<float>(2048, 0.0f), data, c.lo, c.hi));
  }
}

// The re-binning as defined: every stored bin repeated 128 times from
// start_idx on, summed entry by entry, read at the end of every new bin.
std::vector<float> Rebinned(const std::vector<float>& stored, const std::vector<float>& rhs,
                            int32_t rate, uint64_t start_idx) {
  const uint64_t run = 2048 * static_cast<uint64_t>(rate), upsampled = 2048 * 128;
  const uint64_t kept = start_idx >= run ? 0 : std::min(upsampled, run - start_idx);
  std::vector<double> placed(kept);
  double running = 0.0;
  for (uint64_t k = 0; k < kept; ++k) placed[k] = running += stored[k / 128];
  std::vector<float> out(2048);
  double previous = 0.0;
  for (uint64_t i = 0; i < 2048; ++i) {
    const uint64_t t = (i + 1) * static_cast<uint64_t>(rate) - 1;
    const double s = kept == 0 || t < start_idx ? 0.0 : placed[std::min(t - start_idx, kept - 1)];
    const double p = i == 0 ? 0.0 : static_cast<float>(previous);
    out[i] = static_cast<float>((s - p) / 128) + rhs[i];
    previous = s;
  }
  return out;
}

TEST(TensorHistogram, CombiningEqualsTheEntryByEntrySum) {
  std::mt19937_64 gen(5489);
  const auto batch = [&](size_t n, float lo, float hi) {
    std::vector<float> v(n);
    for (auto& x : v) x = lo + (hi - lo) * static_cast<float>(gen() >> 40) / 16777216.0f;
    return v;
  };
  // Whole counts first, then the fractional ones a combination leaves, with
  // ranges that grow on either side.
  TensorHistogram h;
  const auto first = batch(100000, -1.0f, 2.0f);
  h.AddBatch(first.data(), first.size(), -1.0f, 2.0f);
  struct Step {
    float lo, hi;
    size_t n;
  };
  for (const Step& step : {Step{-1.5f, 2.0f, 50000}, Step{-1.5f, 7.0f, 300000}, Step{-40.0f, 7.0f, 7},
                           Step{-40.0f, 900.0f, 120000}}) {
    const auto data = batch(step.n, step.lo, step.hi);
    const AdjustedHistParams p = h.CalculateAdjustedHistParams(step.lo, step.hi);
    TensorHistogram rhs;
    rhs.AddBatch(data.data(), data.size(), p.min_val, p.max_val);
    SCOPED_TRACE(step.hi);
    ASSERT_LE(rhs.min_val(), h.min_val());
    ASSERT_GE(rhs.max_val(), h.max_val());
    const auto want = Rebinned(h.hist(), rhs.hist(), p.downsample_rate, static_cast<uint64_t>(p.start_idx));
    h.CombineHistograms(rhs, p.downsample_rate, static_cast<uint64_t>(p.start_idx));
    EXPECT_EQ(h.hist(), want);
  }
}

TEST(TensorHistogram, ABinStopsGrowingWhereFloatCountsDo) {
  // 2^24 + 5 equal values: a float count reaches 2^24 and stays, since
  // 2^24 + 1 rounds back to it.
  const std::vector<float> data((size_t{1} << 24) + 5, 0.5f);
  TensorHistogram h;
  h.Compute(data.data(), data.size(), 0.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(h.hist()[1024], 16777216.0f);
  EXPECT_EQ(h.Sum(), 16777216.0);
}

}  // namespace
}  // namespace ruvo::quantizer

#include "quantizer/tensor_histogram.h"

#include <emmintrin.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ir/internal_check.h"
#include "quantizer/round_half_even.h"

namespace ruvo {

std::vector<double> CumSum(const std::vector<float>& values) {
  std::vector<double> sums(values.size());
  double running = 0.0;
  for (size_t i = 0; i < values.size(); ++i) sums[i] = running += values[i];
  return sums;
}

}  // namespace ruvo

namespace ruvo::quantizer {

TensorHistogram::TensorHistogram()
    : hist_(bins_, 0.0f), min_val_(std::numeric_limits<float>::max()), max_val_(std::numeric_limits<float>::max()) {}

void TensorHistogram::Reset() {
  hist_.assign(bins_, 0.0f);
  bin_width_ = 0.0;
  min_val_ = std::numeric_limits<float>::max();
  max_val_ = std::numeric_limits<float>::lowest();
}

void TensorHistogram::SetRange(float min_val, float max_val) {
  min_val_ = min_val;
  max_val_ = max_val;
  bin_width_ = (max_val_ - min_val_) / static_cast<float>(bins_);
}

namespace {

// Fewer values per thread cost more to hand out than to count.
constexpr uint64_t kMinPart = uint64_t{1} << 14;

// h after `k` steps of h += 1.0f, as a scan that counts one value at a time
// leaves a bin: exact while the count stays an integer of at most 24 bits,
// and stuck once a step no longer changes it.
float AddOnes(float h, uint64_t k) {
  constexpr double kExact = 16777216.0;  // 2^24
  if (h == std::trunc(h) && std::fabs(h) <= kExact && static_cast<double>(h) + static_cast<double>(k) <= kExact) {
    return static_cast<float>(static_cast<double>(h) + static_cast<double>(k));
  }
  for (; k > 0; --k) {
    const float next = h + 1.0f;
    if (next == h) break;
    h = next;
  }
  return h;
}

// Counts of bins 0 to bins - 1 and one entry for the values outside, in
// kCountTables tables that take the values in turn: successive values of
// one bin (the zeros after a ReLU) then do not wait for each other's add.
constexpr uint64_t kCountTables = 4;
// Values per count batch: a table's 32-bit entries cannot overflow in one.
constexpr uint64_t kBatch = uint64_t{1} << 20;

// The bin of x in [lo, hi], `bins` for the values outside: checked in float
// before converting, so a position is never NaN or beyond the bins.
int32_t BinOf(float x, float lo, float hi, float scale, uint64_t bins) {
  const float last = static_cast<float>(bins - 1);
  const float scaled = (x - lo) * scale;
  const float clamped = scaled < last ? scaled : last;  // fmin, NaN giving `last`
  const float position = x == hi ? last : clamped;
  const int32_t bin = position > 0.0f ? static_cast<int32_t>(position) : 0;
  return x >= lo && x <= hi ? bin : static_cast<int32_t>(bins);
}

// BinOf for four values. minps and maxps take their second operand unless
// the first is smaller (larger), NaN included; every other position is at
// most `last`, so the marks for the upper end and for the values outside
// win their maximum.
void FourBins(const float* x, __m128 lo, __m128 hi, __m128 scale, __m128 last, __m128 outside,
              int32_t* index) {
  const __m128 v = _mm_loadu_ps(x);
  const __m128 clamped = _mm_min_ps(_mm_mul_ps(_mm_sub_ps(v, lo), scale), last);
  const __m128 at_hi = _mm_and_ps(_mm_cmpeq_ps(v, hi), last);
  const __m128 inside = _mm_and_ps(_mm_cmpge_ps(v, lo), _mm_cmple_ps(v, hi));
  const __m128 position = _mm_max_ps(_mm_max_ps(clamped, at_hi), _mm_andnot_ps(inside, outside));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(index), _mm_cvttps_epi32(position));
}

// Adds the bin of each value in [lo, hi] to `counts`, kCountTables tables of
// bins + 1 entries; the last entry of each takes the values outside.
void CountBins(const float* data, uint64_t n, float lo, float hi, float scale, uint64_t bins,
               uint32_t* counts) {
  uint32_t* tables[kCountTables];
  for (uint64_t t = 0; t < kCountTables; ++t) tables[t] = counts + t * (bins + 1);
  const __m128 lo4 = _mm_set1_ps(lo), hi4 = _mm_set1_ps(hi), scale4 = _mm_set1_ps(scale);
  const __m128 last4 = _mm_set1_ps(static_cast<float>(bins - 1));
  const __m128 outside4 = _mm_set1_ps(static_cast<float>(bins));
  constexpr uint64_t kBlock = 256;  // a multiple of kCountTables and of four
  int32_t index[kBlock];
  for (uint64_t begin = 0; begin < n; begin += kBlock) {
    const uint64_t m = std::min<uint64_t>(kBlock, n - begin);
    const float* x = data + begin;
    uint64_t i = 0;
    for (; i + 4 <= m; i += 4) FourBins(x + i, lo4, hi4, scale4, last4, outside4, index + i);
    for (; i < m; ++i) index[i] = BinOf(x[i], lo, hi, scale, bins);
    for (i = 0; i + kCountTables <= m; i += kCountTables) {
      for (uint64_t t = 0; t < kCountTables; ++t) ++tables[t][index[i + t]];
    }
    for (; i < m; ++i) ++tables[0][index[i]];
  }
}

}  // namespace

void TensorHistogram::Compute(const float* data, uint64_t n, float a, float b, float c, float d) {
  float lo = a, hi = b;
  if (a == 0.0f && b == 0.0f) {
    lo = c;
    hi = d;
  } else if (a == b) {
    lo = a - 1.0f;
    hi = b + 1.0f;
  }
  const float scale = static_cast<float>(bins_) / (hi - lo);
  // Whole counts per bin, in integers, from parts in parallel: their sum
  // does not depend on how the values were split.
  std::vector<uint64_t> counts(bins_, 0);
  const uint64_t parts = std::clamp<uint64_t>(n / kMinPart, 1, static_cast<uint64_t>(omp_get_max_threads()));
#pragma omp parallel for schedule(static) if (parts > 1)
  for (uint64_t p = 0; p < parts; ++p) {
    std::vector<uint32_t> tables(kCountTables * (bins_ + 1));
    std::vector<uint64_t> mine(bins_, 0);
    for (uint64_t begin = n * p / parts, end = n * (p + 1) / parts; begin < end; begin += kBatch) {
      CountBins(data + begin, std::min(kBatch, end - begin), lo, hi, scale, bins_, tables.data());
      for (uint64_t t = 0; t < kCountTables; ++t) {
        const uint32_t* table = tables.data() + t * (bins_ + 1);
        for (uint64_t i = 0; i < bins_; ++i) mine[i] += table[i];
      }
      std::fill(tables.begin(), tables.end(), 0u);
    }
#pragma omp critical
    for (uint64_t i = 0; i < bins_; ++i) counts[i] += mine[i];
  }
  for (uint64_t i = 0; i < bins_; ++i) {
    if (counts[i] > 0) hist_[i] = AddOnes(hist_[i], counts[i]);
  }
}

AdjustedHistParams TensorHistogram::CalculateAdjustedHistParams(float new_min,
                                                                float new_max) const {
  const float cmin = min_val_ < new_min ? min_val_ : new_min;
  const float cmax = max_val_ > new_max ? max_val_ : new_max;
  const double fine = bin_width_ / upsample_rate_;
  const double range = static_cast<double>(cmax - cmin);
  AdjustedHistParams p;
  p.downsample_rate = static_cast<int32_t>(std::ceil(range / (static_cast<double>(bins_) * fine)));
  p.start_idx = static_cast<int64_t>(RoundHalfEven(static_cast<double>(min_val_ - cmin) / fine));
  p.max_val = static_cast<float>(cmax + (p.downsample_rate * static_cast<double>(bins_) * fine - range));
  p.min_val = cmin;
  return p;
}

void TensorHistogram::CombineHistograms(const TensorHistogram& rhs, int32_t downsample_rate,
                                        uint64_t start_idx) {
  RUVO_CHECK((rhs.min_val_ <= min_val_) && (rhs.max_val_ >= max_val_))
      << "Histogram combination must encompass original histogram's range";
  if (rhs.min_val_ == min_val_ && rhs.max_val_ == max_val_) {
    for (uint64_t i = 0; i < bins_; ++i) hist_[i] += rhs.hist_[i];
    return;
  }
  // The stored bins, each repeated upsample_rate_ times, are placed at
  // start_idx in a run of bins_ * downsample_rate sub-bins and summed up.
  // Only the placed stretch changes the running sum, and only its values at
  // the ends of the new bins are read: running is the sum of the upsampled
  // entries before `next`, advanced in order. A stored bin adds its copies
  // one by one, as the sum is defined, unless that cannot round: nothing for
  // a zero, and for whole numbers one product while all stays below 2^53.
  const uint64_t run = bins_ * static_cast<uint64_t>(downsample_rate);
  const uint64_t upsampled = bins_ * static_cast<uint64_t>(upsample_rate_);
  const uint64_t kept = start_idx >= run ? 0 : std::min(upsampled, run - start_idx);
  const auto up = static_cast<uint64_t>(upsample_rate_);
  const std::vector<float> stored = hist_;  // hist_ is rewritten while the sum runs
  double running = 0.0;
  uint64_t next = 0;
  const auto sum_through = [&](uint64_t k) {
    while (next <= k) {
      const double v = stored[next / up];
      const uint64_t steps = std::min((next / up + 1) * up, k + 1) - next;
      const auto n = static_cast<double>(steps);
      if (v == 0.0) {
      } else if (running == std::trunc(running) && v == std::trunc(v) &&
                 std::fabs(running) + n * std::fabs(v) <= 9007199254740992.0) {
        running += n * v;
      } else {
        for (uint64_t j = 0; j < steps; ++j) running += v;
      }
      next += steps;
    }
    return running;
  };
  const auto cumulative = [&](uint64_t t) {
    if (kept == 0 || t < start_idx) return 0.0;
    return sum_through(std::min(t - start_idx, kept - 1));
  };
  double previous = 0.0;
  for (uint64_t i = 0; i < bins_; ++i) {
    const double s = cumulative((i + 1) * static_cast<uint64_t>(downsample_rate) - 1);
    const double p = i == 0 ? 0.0 : static_cast<float>(previous);
    hist_[i] = static_cast<float>((s - p) / upsample_rate_) + rhs.hist_[i];
    previous = s;
  }
  SetRange(rhs.min_val_, rhs.max_val_);
}

void TensorHistogram::CollapseInto(TensorHistogram& wider) const {
  const double mass = Sum();
  const double position = (static_cast<double>(min_val_) - wider.min_val_) / wider.bin_width_;
  const double last = static_cast<double>(bins_ - 1);
  const double bin = std::isfinite(position) ? std::fmin(std::fmax(position, 0.0), last) : 0.0;
  auto& count = wider.hist_[static_cast<uint64_t>(bin)];
  count = static_cast<float>(count + mass);
}

void TensorHistogram::AddBatch(const float* data, uint64_t n, float bmin, float bmax) {
  if (bmin > bmax) return;  // no finite value
  if (!HasRange()) {
    hist_.assign(bins_, 0.0f);
    Compute(data, n, std::trunc(bmin), std::trunc(bmax), bmin, bmax);
    SetRange(bmin, bmax);
    return;
  }
  const float cmin = std::fmin(min_val_, bmin), cmax = std::fmax(max_val_, bmax);
  const double fine = bin_width_ / upsample_rate_;
  const double rate = std::ceil(static_cast<double>(cmax - cmin) / (static_cast<double>(bins_) * fine));
  if (fine > 0.0 && rate >= 1.0 && rate <= std::numeric_limits<int32_t>::max()) {
    const AdjustedHistParams p = CalculateAdjustedHistParams(bmin, bmax);
    TensorHistogram batch;
    batch.Compute(data, n, std::trunc(p.min_val), std::trunc(p.max_val), bmin, bmax);
    batch.SetRange(p.min_val, p.max_val);
    CombineHistograms(batch, p.downsample_rate, static_cast<uint64_t>(p.start_idx));
    return;
  }
  // A stored range of zero width (a first batch of equal values), or one too
  // narrow for the new range to be counted in its sub-bins.
  if (cmin == cmax) {
    Compute(data, n, std::trunc(bmin), std::trunc(bmax), bmin, bmax);
    return;
  }
  TensorHistogram wider;
  wider.Compute(data, n, cmin, cmax, bmin, bmax);
  wider.SetRange(cmin, cmax);
  CollapseInto(wider);
  *this = std::move(wider);
}

std::pair<float, float> TensorHistogram::NonLinearParamSearch() const {
  RUVO_CHECK_EQ(hist_.size(), bins_) << "Bins mismatch";
  const std::vector<double> cs = CumSum(hist_);
  const double total = cs.back();
  constexpr float kStep = 1e-5f;
  float best = std::numeric_limits<float>::max(), alpha = 0.0f, beta = 1.0f;
  int32_t start = 0, end = static_cast<int32_t>(bins_) - 1;
  while (beta > alpha) {
    const float next_alpha = alpha + kStep, next_beta = beta - kStep;
    if (start >= end) {
      beta = next_beta;
      continue;
    }
    int32_t l = start, r = end;
    while (l < end && cs[l] < next_alpha * total) ++l;
    while (r > start && cs[r] > next_beta * total) --r;
    int32_t lo = start, hi = end;
    if (l - start > end - r) {
      lo = l;
      alpha = next_alpha;
    } else {
      hi = r;
      beta = next_beta;
    }
    if (lo == start && hi == end) continue;
    const float error = ComputeQuantizationError(lo, hi);
    if (error > best) break;
    best = error;
    start = lo;
    end = hi;
  }
  return {static_cast<float>(min_val_ + start * bin_width_),
          static_cast<float>(min_val_ + (end + 1) * bin_width_)};
}

float TensorHistogram::ComputeQuantizationError(int32_t start, int32_t end) const {
  const auto w = static_cast<float>((end - start + 1) * bin_width_ / static_cast<double>(dst_bins_));
  if (w == 0.0f || bins_ == 0) return 0.0f;
  const float h = w * 0.5f;
  const float h3 = h * h * h;
  const float g = -w * 0.5f;
  const float g3 = g * g * g;
  const float mid = (h3 - g3) / 3.0f;
  const float last = static_cast<float>(dst_bins_ - 1);
  // Level index of a bin edge, clamped to the levels before it is converted.
  const auto level = [&](float edge) {
    const float k = std::floor(edge / w);
    return static_cast<int32_t>(k > 0.0f ? std::fmin(k, last) : 0.0f);
  };
  float sum = 0.0f;
  for (uint64_t i = 0; i < bins_; ++i) {
    const auto b0 = static_cast<float>((static_cast<int64_t>(i) - start) * bin_width_);
    const auto b1 = static_cast<float>(b0 + bin_width_);
    const int32_t k0 = level(b0), k1 = level(b1);
    const auto density = static_cast<float>(hist_[i] / bin_width_);
    const auto c0 = static_cast<float>((k0 + 0.5) * w);
    const float d0 = b0 - c0;
    const float t1 = (h3 - d0 * d0 * d0) / 3.0f * density;
    const float t2 = static_cast<float>(k1 - k0 - 1) * (mid * density);
    const float c1 = static_cast<float>(k1) * w + h;
    const float d1 = b1 - c1;
    const float t3 = (d1 * d1 * d1 - g3) / 3.0f * density;
    sum = sum + (t3 + (t2 + t1));
  }
  return sum;
}

double TensorHistogram::Sum() const {
  double sum = 0.0;
  for (const float v : hist_) sum += v;
  return sum;
}

}  // namespace ruvo::quantizer

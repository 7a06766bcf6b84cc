#pragma once
// The histogram of a histogram observer: 2048 bins over the range of all
// values seen so far, re-binned onto a wider range when a batch falls
// outside it, and searched for the sub-range whose uniform quantisation
// loses least.

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

namespace ruvo {

// Running sums in 64 bits: element i is the sum of elements 0 to i.
std::vector<double> CumSum(const std::vector<float>& values);

}  // namespace ruvo

namespace ruvo::quantizer {

struct AdjustedHistParams {
  int64_t start_idx = 0;
  int32_t downsample_rate = 0;
  float max_val = 0.0f;
  float min_val = 0.0f;
};

class TensorHistogram {
 public:
  TensorHistogram();

  // Adds the n values to the bins over [a, b] ([c, d], the data's extremes,
  // when a and b are both 0; [a - 1, b + 1] when they are equal). Values
  // outside the range or NaN are not counted.
  void Compute(const float* data, uint64_t n, float a, float b, float c, float d);

  // Adds one batch of values whose finite extremes are [bmin, bmax]: the
  // first batch of an empty histogram is binned over its own range, a later
  // one merged after widening the range.
  void AddBatch(const float* data, uint64_t n, float bmin, float bmax);

  AdjustedHistParams CalculateAdjustedHistParams(float new_min, float new_max) const;
  // Re-bins this histogram onto `rhs`'s range, which must contain it, and
  // adds `rhs`'s counts.
  void CombineHistograms(const TensorHistogram& rhs, int32_t downsample_rate, uint64_t start_idx);
  std::pair<float, float> NonLinearParamSearch() const;
  float ComputeQuantizationError(int32_t start, int32_t end) const;
  double Sum() const;

  // Back to no data: zero bins, minimum above maximum.
  void Reset();
  bool HasRange() const { return min_val_ <= max_val_; }

  float min_val() const { return min_val_; }
  float max_val() const { return max_val_; }
  const std::vector<float>& hist() const { return hist_; }

 private:
  // Sets the range and the bin width it implies.
  void SetRange(float min_val, float max_val);
  // Moves the whole stored mass into the one bin of the value it sits at,
  // for a stored range too narrow to re-bin by sub-bins.
  void CollapseInto(TensorHistogram& wider) const;

  uint64_t bins_ = 2048;
  int32_t upsample_rate_ = 128;
  std::vector<float> hist_;
  float min_val_;
  float max_val_;
  double bin_width_ = 0.0;
  int64_t dst_bins_ = 256;
};

}  // namespace ruvo::quantizer

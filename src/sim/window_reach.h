#pragma once
// Where a window slid over an input with strides and pads reads inside it:
// the last row or column reached, and per window column the run of outputs
// whose reads lie inside.

#include <algorithm>
#include <cstdint>

namespace ruvo::sim::detail {

// The largest in-range input coordinate that positions start * stride +
// k - pad reach, or -1 when none is in range.
inline int64_t LastInputRead(uint32_t outputs, uint32_t stride, uint32_t kernel, uint32_t pad,
                             uint32_t inputs) {
  if (outputs == 0 || kernel == 0 || inputs == 0) return -1;
  const int64_t last = int64_t{outputs - 1} * stride + (kernel - 1) - int64_t{pad};
  if (last < 0) return -1;
  if (last < int64_t{inputs}) return last;
  // The largest reachable value below the input size.
  for (int64_t y = std::min<int64_t>(outputs - 1, (inputs - 1 + int64_t{pad}) / std::max(stride, 1u)); y >= 0; --y) {
    const int64_t k = std::min<int64_t>(kernel - 1, int64_t{inputs} - 1 + pad - y * stride);
    if (k >= 0 && y * stride + k - int64_t{pad} >= 0) return y * stride + k - int64_t{pad};
  }
  return -1;
}

// Output columns [first, end) of a window column.
struct ColumnRun {
  uint32_t first = 0;
  uint32_t end = 0;
};

// The output columns whose kernel column kx reads inside the input; ix
// grows with x, so they are one run.
template <class Record>
ColumnRun InsideColumns(const Record& r, uint32_t kx) {
  const int64_t step = r.x_stride, before = int64_t{r.left_pad} - kx;
  const int64_t limit = int64_t{r.input_width} + r.left_pad - kx;  // x * step below it stays inside
  const auto count_below = [&](int64_t bound) -> int64_t {
    if (bound <= 0) return 0;
    if (step == 0) return r.output_width;
    return std::min<int64_t>(r.output_width, (bound + step - 1) / step);
  };
  const int64_t first = count_below(before), end = std::max(first, count_below(limit));
  return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
}

}  // namespace ruvo::sim::detail

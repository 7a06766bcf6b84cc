#include "interpreter/quantized_pooling.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <glog/logging.h>

#include "interpreter/parallel_for.h"
#include "interpreter/rank4_shape.h"

namespace ruvo::execute::interpreter {

template <typename T>
void MaxPool2dQuantized(T* output, const T* input, const ir::MaxPool2d& node) {
  CheckRank4(node.input.shape);
  CheckRank4(node.output.shape);
  const auto& in = node.input.shape.shape;
  const auto& out = node.output.shape.shape;
  CHECK(in[0] == out[0] && in[1] == out[1])
      << "max pooling " << node.output.id << " keeps batch and channels";
  CHECK(input);
  const int64_t hin = in[2], win = in[3];
  const int64_t kh = node.kernel_height, kw = node.kernel_width;
  const int64_t sh = node.strides.h, sw = node.strides.w;
  const int64_t top = node.padding.top, left = node.padding.left;
  CHECK(output);
  const int64_t hout = std::max<int64_t>(out[2], 0), wout = std::max<int64_t>(out[3], 0);
  // One (batch, channel) plane per item; planes are independent. Each output
  // row first takes the maximum down its window's input rows, a pass over
  // whole rows that vectorises, then across each window's columns of that.
  // A compare costs a few vector multiply-adds of the kernels the team sizes
  // are counted in.
  constexpr int64_t kTapSteps = 4;
  ParallelFor(std::max<int64_t>(out[0], 0) * std::max<int64_t>(out[1], 0),
              hout * (wout * kw + win * kh) * kTapSteps,
              [&](int64_t p) {
                const T* plane = input + p * hin * win;
                T* dst = output + p * hout * wout;
                std::vector<T> column_max(static_cast<size_t>(std::max<int64_t>(win, 0)));
                for (int64_t oy = 0; oy < hout; ++oy) {
                  const int64_t y0 = oy * sh - top;
                  const int64_t y_begin = std::max<int64_t>(y0, 0);
                  const int64_t y_end = std::min(y0 + kh, hin);
                  T* row = dst + oy * wout;
                  // A window of padding alone keeps the type's minimum.
                  if (y_begin >= y_end) {
                    std::fill_n(row, wout, std::numeric_limits<T>::min());
                    continue;
                  }
                  std::copy_n(plane + y_begin * win, win, column_max.data());
                  for (int64_t y = y_begin + 1; y < y_end; ++y) {
                    const T* in_row = plane + y * win;
                    for (int64_t x = 0; x < win; ++x) {
                      column_max[x] = std::max(column_max[x], in_row[x]);
                    }
                  }
                  for (int64_t ox = 0; ox < wout; ++ox) {
                    const int64_t x0 = ox * sw - left;
                    T best = std::numeric_limits<T>::min();
                    for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x0 + kw, win); ++x) {
                      best = std::max(best, column_max[x]);
                    }
                    row[ox] = best;
                  }
                }
              });
}

template void MaxPool2dQuantized<int8_t>(int8_t*, const int8_t*, const ir::MaxPool2d&);
template void MaxPool2dQuantized<uint8_t>(uint8_t*, const uint8_t*, const ir::MaxPool2d&);

}  // namespace ruvo::execute::interpreter

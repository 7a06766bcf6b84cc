#include "interpreter/quantized_pooling.h"

#include <algorithm>
#include <cstdint>
#include <limits>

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
  // One (batch, channel) plane per item; planes are independent. A scalar
  // compare of the window costs a few vector multiply-adds of the kernels the
  // team sizes are counted in.
  constexpr int64_t kTapSteps = 16;
  ParallelFor(std::max<int64_t>(out[0], 0) * std::max<int64_t>(out[1], 0),
              hout * wout * kh * kw * kTapSteps,
              [&](int64_t p) {
                const T* plane = input + p * hin * win;
                T* dst = output + p * hout * wout;
                for (int64_t oy = 0; oy < hout; ++oy) {
                  const int64_t y0 = oy * sh - top;
                  for (int64_t ox = 0; ox < wout; ++ox) {
                    const int64_t x0 = ox * sw - left;
                    T best = std::numeric_limits<T>::min();
                    for (int64_t y = std::max<int64_t>(y0, 0); y < std::min(y0 + kh, hin); ++y) {
                      for (int64_t x = std::max<int64_t>(x0, 0); x < std::min(x0 + kw, win);
                           ++x) {
                        best = std::max(best, plane[y * win + x]);
                      }
                    }
                    dst[oy * wout + ox] = best;
                  }
                }
              });
}

template void MaxPool2dQuantized<int8_t>(int8_t*, const int8_t*, const ir::MaxPool2d&);
template void MaxPool2dQuantized<uint8_t>(uint8_t*, const uint8_t*, const ir::MaxPool2d&);

}  // namespace ruvo::execute::interpreter

#include "interpreter/quantized_pooling.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <glog/logging.h>

#include "execute_util.h"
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
  const int64_t cin = in[1], hin = in[2], win = in[3];
  const int64_t kh = node.kernel_height, kw = node.kernel_width;
  const int64_t sh = node.strides.h, sw = node.strides.w;
  const int64_t top = node.padding.top, left = node.padding.left;
  ForEachOutputElement(output, node.output.shape,
                       [&](uint64_t n, uint64_t c, uint64_t oy, uint64_t ox, uint64_t) {
                         const int64_t y0 = static_cast<int64_t>(oy) * sh - top;
                         const int64_t x0 = static_cast<int64_t>(ox) * sw - left;
                         const T* plane = input + (static_cast<int64_t>(n) * cin +
                                                   static_cast<int64_t>(c)) * hin * win;
                         T best = std::numeric_limits<T>::min();
                         for (int64_t y = std::max<int64_t>(y0, 0);
                              y < std::min(y0 + kh, hin); ++y) {
                           for (int64_t x = std::max<int64_t>(x0, 0);
                                x < std::min(x0 + kw, win); ++x) {
                             best = std::max(best, plane[y * win + x]);
                           }
                         }
                         return best;
                       });
}

template void MaxPool2dQuantized<int8_t>(int8_t*, const int8_t*, const ir::MaxPool2d&);
template void MaxPool2dQuantized<uint8_t>(uint8_t*, const uint8_t*, const ir::MaxPool2d&);

}  // namespace ruvo::execute::interpreter

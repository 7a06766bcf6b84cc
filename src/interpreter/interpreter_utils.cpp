#include "interpreter/interpreter_utils.h"

#include <cstring>

namespace ruvo::execute::interpreter {
namespace {

bool AnyEmpty(const std::vector<int32_t>& dims) {
  return std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d < 1; });
}

}  // namespace

template <typename T>
void ConvertToNCHW(void* destination, const T* source, const std::vector<int32_t>& nhwc_shape) {
  CHECK(nhwc_shape.size() == 4);
  if (AnyEmpty(nhwc_shape)) return;
  const int64_t n_dim = nhwc_shape[0], h_dim = nhwc_shape[1], w_dim = nhwc_shape[2],
                c_dim = nhwc_shape[3];
  T* dst = static_cast<T*>(destination);
  for (int64_t n = 0; n < n_dim; ++n)
    for (int64_t h = 0; h < h_dim; ++h)
      for (int64_t w = 0; w < w_dim; ++w) {
        const T* pixel = source + ((n * h_dim + h) * w_dim + w) * c_dim;
        for (int64_t c = 0; c < c_dim; ++c) dst[((n * c_dim + c) * h_dim + h) * w_dim + w] = pixel[c];
      }
}

template <typename T>
void ConvertToNHWC(const void* source, T* destination, const std::vector<int32_t>& nchw_shape) {
  CHECK(nchw_shape.size() == 4);
  if (AnyEmpty(nchw_shape)) return;
  const int64_t n_dim = nchw_shape[0], c_dim = nchw_shape[1], h_dim = nchw_shape[2],
                w_dim = nchw_shape[3];
  const T* src = static_cast<const T*>(source);
  for (int64_t n = 0; n < n_dim; ++n)
    for (int64_t h = 0; h < h_dim; ++h)
      for (int64_t w = 0; w < w_dim; ++w) {
        T* pixel = destination + ((n * h_dim + h) * w_dim + w) * c_dim;
        for (int64_t c = 0; c < c_dim; ++c) pixel[c] = src[((n * c_dim + c) * h_dim + h) * w_dim + w];
      }
}

// One instance per element type of the arrays, so that every copy reads and
// writes through the buffer's own type.
#define RUVO_REORDER_INSTANCES(T)                                                      \
  template void ConvertToNCHW<T>(void*, const T*, const std::vector<int32_t>&); \
  template void ConvertToNHWC<T>(const void*, T*, const std::vector<int32_t>&)
RUVO_REORDER_INSTANCES(uint8_t);
RUVO_REORDER_INSTANCES(int8_t);
RUVO_REORDER_INSTANCES(int32_t);
RUVO_REORDER_INSTANCES(float);
#undef RUVO_REORDER_INSTANCES

}  // namespace ruvo::execute::interpreter

#include "interpreter/interpreter_utils.h"

#include <cstring>

namespace ruvo::execute::interpreter {
namespace {

bool AnyEmpty(const std::vector<int32_t>& dims) {
  return std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d < 1; });
}

// Below this many elements a tensor is moved on the calling thread: waking
// the team costs more than the copy.
constexpr int64_t kParallelElements = int64_t{1} << 15;

// dst (cols x rows) <- src (rows x cols), row-major, for `count` matrices
// one after the other. Square tiles keep both sides within a few cache
// lines; the tiles are independent, so they run in parallel.
template <typename T>
void TransposeMatrices(const T* src, T* dst, int64_t count, int64_t rows, int64_t cols) {
  constexpr int64_t kTile = 64 / sizeof(T) < 16 ? 16 : 64 / sizeof(T);
  const int64_t row_tiles = (rows + kTile - 1) / kTile, col_tiles = (cols + kTile - 1) / kTile;
  const int64_t matrix = rows * cols;
#pragma omp parallel for collapse(3) schedule(static) if (count * matrix >= kParallelElements)
  for (int64_t m = 0; m < count; ++m)
    for (int64_t rt = 0; rt < row_tiles; ++rt)
      for (int64_t ct = 0; ct < col_tiles; ++ct) {
        const T* from = src + m * matrix;
        T* to = dst + m * matrix;
        const int64_t r_end = std::min(rows, (rt + 1) * kTile);
        const int64_t c_end = std::min(cols, (ct + 1) * kTile);
        for (int64_t c = ct * kTile; c < c_end; ++c)
          for (int64_t r = rt * kTile; r < r_end; ++r) to[c * rows + r] = from[r * cols + c];
      }
}

}  // namespace

template <typename T>
void ConvertToNCHW(void* destination, const T* source, const std::vector<int32_t>& nhwc_shape) {
  CHECK(nhwc_shape.size() == 4);
  if (AnyEmpty(nhwc_shape)) return;
  const int64_t pixels = int64_t{nhwc_shape[1]} * nhwc_shape[2];
  TransposeMatrices(source, static_cast<T*>(destination), nhwc_shape[0], pixels, nhwc_shape[3]);
}

template <typename T>
void ConvertToNHWC(const void* source, T* destination, const std::vector<int32_t>& nchw_shape) {
  CHECK(nchw_shape.size() == 4);
  if (AnyEmpty(nchw_shape)) return;
  const int64_t pixels = int64_t{nchw_shape[2]} * nchw_shape[3];
  TransposeMatrices(static_cast<const T*>(source), destination, nchw_shape[0], nchw_shape[1],
                    pixels);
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

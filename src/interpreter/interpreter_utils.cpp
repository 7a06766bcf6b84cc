#include "interpreter/interpreter_utils.h"

#include <cstring>

#include <omp.h>
#include <xmmintrin.h>

#include "ir/internal_check.h"

namespace ruvo::execute::interpreter {
namespace {

bool AnyEmpty(const std::vector<int32_t>& dims) {
  return std::any_of(dims.begin(), dims.end(), [](int32_t d) { return d < 1; });
}

// Below this many elements a tensor is moved on the calling thread: waking
// the team costs more than the copy.
constexpr int64_t kParallelElements = int64_t{1} << 15;

// One tile of the transpose below, rows [r0, r1) and columns [c0, c1).
template <typename T>
void TransposeTile(const T* src, T* dst, int64_t rows, int64_t cols, int64_t r0, int64_t r1,
                   int64_t c0, int64_t c1) {
  int64_t r = r0;
  if constexpr (sizeof(T) == 4) {
    // 4x4 blocks through SSE registers; shuffles move the bits unchanged.
    const auto* from = reinterpret_cast<const float*>(src);
    auto* to = reinterpret_cast<float*>(dst);
    for (; r + 4 <= r1; r += 4) {
      int64_t c = c0;
      for (; c + 4 <= c1; c += 4) {
        __m128 a = _mm_loadu_ps(from + r * cols + c), b = _mm_loadu_ps(from + (r + 1) * cols + c);
        __m128 e = _mm_loadu_ps(from + (r + 2) * cols + c), f = _mm_loadu_ps(from + (r + 3) * cols + c);
        _MM_TRANSPOSE4_PS(a, b, e, f);
        _mm_storeu_ps(to + c * rows + r, a);
        _mm_storeu_ps(to + (c + 1) * rows + r, b);
        _mm_storeu_ps(to + (c + 2) * rows + r, e);
        _mm_storeu_ps(to + (c + 3) * rows + r, f);
      }
      for (; c < c1; ++c)
        for (int64_t k = r; k < r + 4; ++k) dst[c * rows + k] = src[k * cols + c];
    }
  }
  for (; r < r1; ++r)
    for (int64_t c = c0; c < c1; ++c) dst[c * rows + r] = src[r * cols + c];
}

// dst (cols x rows) <- src (rows x cols), row-major, for `count` matrices
// one after the other. Square tiles keep both sides within a few cache
// lines; the tiles are independent, so they run in parallel.
template <typename T>
void TransposeMatrices(const T* src, T* dst, int64_t count, int64_t rows, int64_t cols) {
  constexpr int64_t kTile = sizeof(T) == 4 ? 16 : 32;
  const int64_t row_tiles = (rows + kTile - 1) / kTile, col_tiles = (cols + kTile - 1) / kTile;
  const int64_t matrix = rows * cols;
#pragma omp parallel for collapse(3) schedule(static) if (count * matrix >= kParallelElements)
  for (int64_t m = 0; m < count; ++m)
    for (int64_t rt = 0; rt < row_tiles; ++rt)
      for (int64_t ct = 0; ct < col_tiles; ++ct) {
        TransposeTile(src + m * matrix, dst + m * matrix, rows, cols, rt * kTile,
                      std::min(rows, (rt + 1) * kTile), ct * kTile, std::min(cols, (ct + 1) * kTile));
      }
}

// Calls copy(begin, end) once per thread of the team, over consecutive
// ranges of [0, total); small totals stay on the calling thread.
template <typename F>
void ByThreadRanges(int64_t total, const F& copy) {
  if (total == 0) return;  // the pointers of an empty range may be null
#pragma omp parallel if (total >= kParallelElements * 4)
  {
    const int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
    copy(total * t / threads, total * (t + 1) / threads);
  }
}

}  // namespace

template <typename T>
void ConvertToNCHW(void* destination, const T* source, const std::vector<int32_t>& nhwc_shape) {
  RUVO_CHECK(nhwc_shape.size() == 4);
  if (AnyEmpty(nhwc_shape)) return;
  const int64_t pixels = int64_t{nhwc_shape[1]} * nhwc_shape[2];
  TransposeMatrices(source, static_cast<T*>(destination), nhwc_shape[0], pixels, nhwc_shape[3]);
}

template <typename T>
void ConvertToNHWC(const void* source, T* destination, const std::vector<int32_t>& nchw_shape) {
  RUVO_CHECK(nchw_shape.size() == 4);
  if (AnyEmpty(nchw_shape)) return;
  const int64_t pixels = int64_t{nchw_shape[2]} * nchw_shape[3];
  TransposeMatrices(static_cast<const T*>(source), destination, nchw_shape[0], nchw_shape[1],
                    pixels);
}

void CopyBytes(void* destination, const void* source, size_t bytes) {
  auto* to = static_cast<char*>(destination);
  const auto* from = static_cast<const char*>(source);
  // One range per thread: the C library picks its stores by the size of
  // each call, streaming past the caches for the largest.
  ByThreadRanges(static_cast<int64_t>(bytes), [&](int64_t begin, int64_t end) {
    std::memcpy(to + begin, from + begin, static_cast<size_t>(end - begin));
  });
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

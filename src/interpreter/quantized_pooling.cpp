#include "interpreter/quantized_pooling.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "interpreter/parallel_for.h"
#include "interpreter/rank4_shape.h"
#include "ir/internal_check.h"

namespace ruvo::execute::interpreter {
namespace {

// The bits [begin, end) of a 64-lane mask, cut to the lanes there are.
inline uint64_t LaneRange(int64_t begin, int64_t end) {
  begin = std::clamp<int64_t>(begin, 0, 64);
  end = std::clamp<int64_t>(end, begin, 64);
  if (begin == end) return 0;
  if (end - begin == 64) return ~uint64_t{0};
  return ((uint64_t{1} << (end - begin)) - 1) << begin;
}

// The window geometry of one plane. Output rows are pooled in bands: each
// output row of a band first takes the maximum down its window's input rows
// into a padded row, between `left` leading and enough trailing copies of the
// type's minimum that every window lies inside it; the band's padded rows
// then lie end to end, `sw` times as long as a row of `wide_out` outputs, so
// that one pass across the whole band takes every window's maximum, however
// narrow the rows. The outputs past `wout` of each row are dropped.
struct Plane {
  int64_t hin, win, hout, wout, kh, kw, sh, sw, top, left;
  int64_t wide_out, band_rows;
  bool streamed = false;  // the whole input is too large for the caches
  std::vector<uint64_t> tap_lanes;  // see TapLanes

  Plane(int64_t hin, int64_t win, int64_t hout, int64_t wout, int64_t kh, int64_t kw, int64_t sh, int64_t sw,
        int64_t top, int64_t left)
      : hin(hin), win(win), hout(hout), wout(wout), kh(kh), kw(kw), sh(sh), sw(sw), top(top), left(left) {
    wide_out = std::max(wout - 1 + (kw + sw - 1) / sw, (left + win + sw - 1) / sw);
    // A band's padded rows stay within the first-level cache.
    constexpr int64_t kBandBytes = 8192;
    band_rows = std::clamp<int64_t>(kBandBytes / PaddedWidth(), 1, hout);
    if (EndToEnd()) {
      tap_lanes = TapLanes();
      FindInnerVectors();
    }
  }
  int64_t PaddedWidth() const { return sw * wide_out; }

  // Unit strides and outputs as wide as the input rows: a plane's outputs,
  // rows end to end, take their column maxima at their own index plus whole
  // rows of the input, and their windows across from those maxima, a tap
  // reading only where its column stays in the output's row. TapLanes
  // holds, for each column 64c mod win at which the plane's vector c starts
  // (c below LanePeriod), the lanes each tap may read.
  bool EndToEnd() const { return sw == 1 && sh == 1 && wout == win; }
  int64_t Vectors() const { return (hout * win + 63) / 64; }
  int64_t LanePeriod() const { return win / std::gcd(win, int64_t{64}); }
  std::vector<uint64_t> TapLanes() const {
    std::vector<uint64_t> lanes;
    for (int64_t c = 0; c < LanePeriod(); ++c) {
      const int64_t x0 = c * 64 % win;
      for (int64_t k = 0; k < kw; ++k) {
        // Columns [first, last) keep tap k inside their row.
        const int64_t first = std::max<int64_t>(left - k, 0), last = std::min(win, win + left - k);
        uint64_t m = ~uint64_t{0};
        for (int64_t row = -x0; row < 64; row += win) {
          m &= ~LaneRange(row, row + first) & ~LaneRange(row + last, row + win);
        }
        lanes.push_back(m);
      }
    }
    return lanes;
  }

  // The vectors [inner_begin, inner_end) of a plane's outputs read every
  // row of their windows inside the plane. For each of the others, in order,
  // row_lanes holds per window row the lanes whose input row exists.
  int64_t inner_begin = 0, inner_end = 0;
  std::vector<uint64_t> row_lanes;
  void FindInnerVectors() {
    const int64_t vectors = Vectors(), bytes = hin * win;
    // Vector j reads from 64j - top * win to 64j + (kh - 1 - top) * win + 64.
    const int64_t last_start = bytes - 64 - (kh - 1 - top) * win;
    inner_begin = std::min((top * win + 63) / 64, vectors);
    inner_end = last_start < 0 ? 0 : last_start / 64 + 1;
    inner_end = std::clamp(inner_end, inner_begin, vectors);
    const auto add_rows = [&](int64_t j) {
      for (int64_t dy = 0; dy < kh; ++dy) {
        const int64_t from = 64 * j + (dy - top) * win;
        row_lanes.push_back(LaneRange(-from, bytes - from));
      }
    };
    for (int64_t j = 0; j < inner_begin; ++j) add_rows(j);
    for (int64_t j = inner_end; j < vectors; ++j) add_rows(j);
  }
  const uint64_t* RowLanes(int64_t j) const {
    return row_lanes.data() + (j < inner_begin ? j : j - (inner_end - inner_begin)) * kh;
  }

  // The output rows [begin, end) whose windows lie inside the input rows,
  // made once: the bands ask for them, and the divisions cost about what a
  // small plane's loops do.
  std::pair<int64_t, int64_t> whole_rows = FindWholeRows();
  std::pair<int64_t, int64_t> FindWholeRows() const {
    const int64_t begin = (top + sh - 1) / sh;
    const int64_t end = hin + top >= kh ? (hin + top - kh) / sh + 1 : 0;
    return {begin, std::max(begin, std::min(end, hout))};
  }
  // The input rows [begin, end) of output row oy's window; none for a window
  // of padding alone.
  std::pair<int64_t, int64_t> WindowRows(int64_t oy) const {
    const int64_t y0 = oy * sh - top;
    return {std::max<int64_t>(y0, 0), std::min(y0 + kh, hin)};
  }
};

// The vector loops read whole 64-byte vectors of the padded rows.
constexpr int64_t kVectorSlack = 128;

// Inputs of more than kStreamedBytes stream from beyond the second-level
// cache, where the hardware's prefetchers alone leave the loads waiting:
// the column pass asks for the rows kPrefetchBytes ahead of those it reads.
// Inputs that stay in the cache only lose load slots to it.
constexpr int64_t kStreamedBytes = int64_t{2} << 20;
constexpr int64_t kPrefetchBytes = 2048;

// Rows end to end are pooled this many vectors at a time, so that their
// column maxima stay within the first-level cache.
constexpr int64_t kChunkVectors = 64;

inline int64_t ChunkVectors(const Plane& p) { return std::min(kChunkVectors, p.Vectors()); }

// The vectors of column maxima a chunk's windows reach before and after it.
inline int64_t VectorsBefore(const Plane& p) { return (p.left + 63) / 64; }
inline int64_t VectorsAfter(const Plane& p) { return (std::max<int64_t>(p.kw - 1 - p.left, 0) + 63) / 64; }

// The scratch rows of one task, reused for each plane it pools.
template <typename T>
struct Scratch {
  // Rows end to end need no padded rows.
  Scratch(const Plane& p, bool end_to_end)
      : padded(end_to_end ? 0 : static_cast<size_t>(p.band_rows * p.PaddedWidth() + p.kw + kVectorSlack),
               std::numeric_limits<T>::min()),
        wide(end_to_end || p.wide_out == p.wout ? 0 : static_cast<size_t>(p.band_rows * p.wide_out)),
        run(p.sh == 1 && !end_to_end ? static_cast<size_t>(p.left + p.band_rows * p.win + p.kw) : 0),
        chunk(end_to_end ? static_cast<size_t>(64 * (ChunkVectors(p) + VectorsBefore(p) + VectorsAfter(p)) + 64)
                         : 0) {}
  T* RunRows(const Plane& p) { return run.data() + p.left; }
  // The first 64-byte boundary of `chunk`, where its vectors start.
  T* ChunkStart() {
    const auto misalignment = reinterpret_cast<uintptr_t>(chunk.data()) % 64;
    return chunk.data() + (misalignment == 0 ? 0 : 64 - misalignment);
  }
  // Between the rows' windows only the minimum; past the band, room for the
  // windows of the dropped outputs of its last row.
  std::vector<T> padded;
  std::vector<T> wide;  // a band's outputs, `wide_out` a row
  // The column maxima of a run of rows end to end, after `left` elements
  // that the taps left of a row's first column point into but do not read.
  std::vector<T> run;
  // The column maxima of one chunk of rows end to end and of the vectors
  // its windows reach on either side.
  std::vector<T> chunk;
};

// The two passes over the band of `rows` output rows from `first`: the
// maximum down each window into its padded row (the minimum for a window of
// padding alone), then across each window into `out`, `wout` a row. The
// input ends at `end`.
template <typename T>
using ColumnPassFn = void (*)(Scratch<T>& s, const T* plane, const T* end, const Plane& p, int64_t first,
                              int64_t rows);
template <typename T>
using WindowPassFn = void (*)(T* out, Scratch<T>& s, const Plane& p, int64_t rows);
template <typename T>
using EndToEndFn = void (*)(T* out, const T* plane, const Plane& p, Scratch<T>& s);

template <typename T>
void ColumnPassPlain(Scratch<T>& s, const T* plane, const T* /*end*/, const Plane& p, int64_t first,
                     int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) {
    T* column = s.padded.data() + r * p.PaddedWidth() + p.left;
    const auto [y_begin, y_end] = p.WindowRows(first + r);
    if (y_begin >= y_end) {
      std::fill_n(column, p.win, std::numeric_limits<T>::min());
      continue;
    }
    std::copy_n(plane + y_begin * p.win, p.win, column);
    for (int64_t y = y_begin + 1; y < y_end; ++y) {
      const T* in_row = plane + y * p.win;
      for (int64_t x = 0; x < p.win; ++x) column[x] = std::max(column[x], in_row[x]);
    }
  }
}

template <typename T>
void WindowPassPlain(T* out, Scratch<T>& s, const Plane& p, int64_t rows) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* padded = s.padded.data() + r * p.PaddedWidth();
    for (int64_t ox = 0; ox < p.wout; ++ox) {
      const T* window = padded + ox * p.sw;
      T best = window[0];
      for (int64_t k = 1; k < p.kw; ++k) best = std::max(best, window[k]);
      out[r * p.wout + ox] = best;
    }
  }
}

#if defined(__x86_64__)

#define RUVO_AVX512 __attribute__((target("avx512f,avx512bw")))

template <typename T>
RUVO_AVX512 inline __m512i Max512(__m512i a, __m512i b) {
  if constexpr (std::is_signed_v<T>) return _mm512_max_epi8(a, b);
  return _mm512_max_epu8(a, b);
}

inline void Prefetch(const void* at) { _mm_prefetch(static_cast<const char*>(at), _MM_HINT_T0); }

// a where `lanes` leaves them, else the maximum of a and b.
template <typename T>
RUVO_AVX512 inline __m512i MaskedMax512(__m512i a, __mmask64 lanes, __m512i b) {
  if constexpr (std::is_signed_v<T>) return _mm512_mask_max_epi8(a, lanes, a, b);
  return _mm512_mask_max_epu8(a, lanes, a, b);
}

RUVO_AVX512 inline __mmask64 Lanes(int64_t n) { return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1; }

// The rows are the caller's, which end at `end`: a load that would pass it
// is masked, the others may read into the next row, whose values the masked
// store then drops.
// The maxima down the `count` rows from `top`, `win` apart, of the `n`
// elements from there, into `column`; loads that would pass `end` are masked.
template <typename T>
RUVO_AVX512 inline void ColumnMaxAvx512(T* column, const T* top, const T* end, int64_t win, int64_t count,
                                        int64_t n) {
  const __m512i lowest = _mm512_set1_epi8(static_cast<char>(std::numeric_limits<T>::min()));
  for (int64_t x = 0; x < n; x += 64) {
    const __mmask64 m = Lanes(n - x);
    __m512i v = lowest;
    const T* at = top + x;
    for (int64_t y = 0; y < count; ++y, at += win) {
      v = Max512<T>(v, end - at >= 64 ? _mm512_loadu_si512(at) : _mm512_maskz_loadu_epi8(m, at));
    }
    _mm512_mask_storeu_epi8(column + x, m, v);
  }
}

// Loads past a row's end read the next row, whose values the masked stores
// drop. The rows whose windows are whole take their input rows at one step:
// one input row apart, their maxima lie end to end in the input's order, so
// that one pass takes them all; further apart, each row is a few loads per
// vector, unmasked unless the last would pass the input's end.
template <typename T>
RUVO_AVX512 void ColumnPassAvx512(Scratch<T>& s, const T* plane, const T* end, const Plane& p, int64_t first,
                                  int64_t rows) {
  // Locals, since the stores through T may alias the plane's fields.
  const int64_t win = p.win, kh = p.kh;
  const int64_t stride = p.PaddedWidth();
  T* column = s.padded.data() + p.left;
  const auto [whole_begin, whole_end] = p.whole_rows;
  const int64_t lo = std::clamp(whole_begin - first, int64_t{0}, rows);
  const int64_t hi = std::clamp(whole_end - first, lo, rows);
  const auto one_by_one = [&](int64_t begin, int64_t stop) {
    for (int64_t r = begin; r < stop; ++r) {
      const auto [y_begin, y_end] = p.WindowRows(first + r);
      ColumnMaxAvx512(column + r * stride, plane + y_begin * win, end, win, y_end - y_begin, win);
    }
  };
  one_by_one(0, lo);
  one_by_one(hi, rows);
  if (hi == lo) return;
  const T* top = plane + p.WindowRows(first + lo).first * win;
  if (p.sh == 1 && hi - lo > 1) {
    ColumnMaxAvx512(s.RunRows(p), top, end, win, kh, (hi - lo) * win);
    const T* from = s.RunRows(p);
    for (int64_t r = lo; r < hi; ++r, from += win) {
      for (int64_t x = 0; x < win; x += 64) {
        const __mmask64 m = Lanes(win - x);
        _mm512_mask_storeu_epi8(column + r * stride + x, m, _mm512_maskz_loadu_epi8(m, from + x));
      }
    }
    return;
  }
  const int64_t step = p.sh * win, last_vector = (win - 1) / 64 * 64;
  if (end - (top + (hi - lo - 1) * step + (kh - 1) * win + last_vector) < 64) return one_by_one(lo, hi);
  // The rows a window reaches that the one before did not.
  const int64_t new_rows = std::max<int64_t>(kh - p.sh, 0);
  const bool streamed = p.streamed;
  const auto column_max = [&](const T* at) RUVO_AVX512 {
    if (streamed) {
      for (int64_t k = new_rows; k < kh; ++k) Prefetch(at + k * win + kPrefetchBytes);
    }
    __m512i v = _mm512_loadu_si512(at);
    for (int64_t k = 1; k < kh; ++k) v = Max512<T>(v, _mm512_loadu_si512(at + k * win));
    return v;
  };
  // Rows of one vector keep their mask out of the loop.
  if (win <= 64) {
    const __mmask64 m = Lanes(win);
    for (int64_t r = lo; r < hi; ++r, top += step) _mm512_mask_storeu_epi8(column + r * stride, m, column_max(top));
    return;
  }
  for (int64_t r = lo; r < hi; ++r, top += step) {
    for (int64_t x = 0; x < win; x += 64) {
      _mm512_mask_storeu_epi8(column + r * stride + x, Lanes(win - x), column_max(top + x));
    }
  }
}

// The bytes at even offsets of a and then b, in order.
RUVO_AVX512 inline __m512i EvenBytes(__m512i a, __m512i b) {
  const __m512i low = _mm512_set1_epi16(0x00ff);
  // packus interleaves the two sources by 128-bit lane.
  return _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7),
                                  _mm512_packus_epi16(_mm512_and_si512(a, low), _mm512_and_si512(b, low)));
}

// Strides 1 and 2 only: one pass over the band's padded rows end to end.
template <typename T>
RUVO_AVX512 void WindowPassAvx512(T* out, Scratch<T>& s, const Plane& p, int64_t rows) {
  const int64_t kw = p.kw, wout = p.wout, wide_out = p.wide_out;
  const T* padded = s.padded.data();
  T* wide = s.wide.empty() ? out : s.wide.data();
  const int64_t count = rows * wide_out;
  for (int64_t j = 0; j < count; j += 64) {
    __m512i v;
    if (p.sw == 1) {
      const T* window = padded + j;
      v = _mm512_loadu_si512(window);
      for (int64_t k = 1; k < kw; ++k) v = Max512<T>(v, _mm512_loadu_si512(window + k));
    } else {
      // The windows at every offset, of which the even ones are kept.
      const T* window = padded + 2 * j;
      __m512i a = _mm512_loadu_si512(window), b = _mm512_loadu_si512(window + 64);
      for (int64_t k = 1; k < kw; ++k) {
        a = Max512<T>(a, _mm512_loadu_si512(window + k));
        b = Max512<T>(b, _mm512_loadu_si512(window + 64 + k));
      }
      v = EvenBytes(a, b);
    }
    _mm512_mask_storeu_epi8(wide + j, Lanes(count - j), v);
  }
  if (wide == out) return;
  for (int64_t r = 0; r < rows; ++r) {
    for (int64_t x = 0; x < wout; x += 64) {
      const __mmask64 m = Lanes(wout - x);
      _mm512_mask_storeu_epi8(out + r * wout + x, m, _mm512_maskz_loadu_epi8(m, wide + r * wide_out + x));
    }
  }
}

// The column maxima of the plane's vectors [begin, end) into `columns`. The
// inner vectors load whole rows of the plane; the others only the lanes
// whose rows exist, the rest of the plane's neighbours left unread.
template <typename T>
RUVO_AVX512 void ChunkColumnsAvx512(T* columns, const T* plane, const Plane& p, int64_t begin, int64_t end) {
  const int64_t win = p.win, kh = p.kh, top = p.top, inner_begin = p.inner_begin, inner_end = p.inner_end;
  const __m512i lowest = _mm512_set1_epi8(static_cast<char>(std::numeric_limits<T>::min()));
  for (int64_t j = begin; j < end; ++j, columns += 64) {
    const T* at = plane + 64 * j - top * win;
    __m512i v = lowest;
    if (inner_begin <= j && j < inner_end) {
      for (int64_t dy = 0; dy < kh; ++dy, at += win) v = Max512<T>(v, _mm512_loadu_si512(at));
    } else {
      const uint64_t* lanes = p.RowLanes(j);
      for (int64_t dy = 0; dy < kh; ++dy, at += win) {
        v = Max512<T>(v, _mm512_mask_loadu_epi8(lowest, lanes[dy], at));
      }
    }
    _mm512_store_si512(columns, v);
  }
}

// Pools a plane of unit strides and outputs as wide as its rows a chunk of
// vectors at a time: the chunk's column maxima, with those of the vectors
// its windows reach, then each window across them, every tap masked to the
// lanes that stay in their row (the others may read the scratch of another
// plane). A window width KW known when compiling unrolls the taps; 0 reads
// it from the plane.
template <typename T, int KW>
RUVO_AVX512 void PoolEndToEndAvx512(T* out, const T* plane, const Plane& p, Scratch<T>& s) {
  // Locals, since the stores through T may alias the plane's fields.
  const int64_t vectors = p.Vectors(), count = p.hout * p.win, kw = KW ? KW : p.kw, left = p.left;
  const int64_t before = VectorsBefore(p), after = VectorsAfter(p);
  const uint64_t* tap_lanes = p.tap_lanes.data();
  // The lanes of vector j are those of j modulo the period, counted along.
  const uint64_t* lanes = tap_lanes;
  const uint64_t* lanes_end = tap_lanes + p.tap_lanes.size();
  const __m512i lowest = _mm512_set1_epi8(static_cast<char>(std::numeric_limits<T>::min()));
  T* columns = s.ChunkStart();
  for (int64_t first = 0; first < vectors; first += kChunkVectors) {
    const int64_t last = std::min(vectors, first + kChunkVectors);
    const int64_t from = std::max<int64_t>(first - before, 0), to = std::min(vectors, last + after);
    ChunkColumnsAvx512(columns + 64 * (before - (first - from)), plane, p, from, to);
    const T* window = columns + 64 * before - left;
    for (int64_t j = first; j < last; ++j, window += 64) {
      __m512i v = lowest;
      for (int64_t k = 0; k < kw; ++k) v = MaskedMax512<T>(v, lanes[k], _mm512_loadu_si512(window + k));
      _mm512_mask_storeu_epi8(out + 64 * j, Lanes(count - 64 * j), v);
      lanes = lanes + kw == lanes_end ? tap_lanes : lanes + kw;
    }
  }
}

// The common window widths unrolled.
template <typename T>
EndToEndFn<T> EndToEndForWidth(int64_t kw) {
  switch (kw) {
    case 2: return PoolEndToEndAvx512<T, 2>;
    case 3: return PoolEndToEndAvx512<T, 3>;
    case 5: return PoolEndToEndAvx512<T, 5>;
    case 7: return PoolEndToEndAvx512<T, 7>;
    default: return PoolEndToEndAvx512<T, 0>;
  }
}

#undef RUVO_AVX512

#endif

template <typename T>
struct Passes {
  ColumnPassFn<T> column = ColumnPassPlain<T>;
  WindowPassFn<T> window = WindowPassPlain<T>;
  // Pools a whole plane of rows end to end in place of the two passes.
  EndToEndFn<T> end_to_end = nullptr;
};

template <typename T>
Passes<T> ChoosePasses(const Plane& p, bool vectors) {
  Passes<T> passes;
#if defined(__x86_64__)
  if (vectors && __builtin_cpu_supports("avx512bw")) {
    if (p.EndToEnd()) {
      passes.end_to_end = EndToEndForWidth<T>(p.kw);
      return passes;
    }
    passes.column = ColumnPassAvx512<T>;
    // Wider strides gather too few bytes per vector to pay.
    if (p.sw <= 2) passes.window = WindowPassAvx512<T>;
  }
#else
  (void)p;
  (void)vectors;
#endif
  return passes;
}

template <typename T>
void PoolPlane(T* dst, const T* plane, const T* end, const Plane& p, const Passes<T>& passes, Scratch<T>& s) {
  if (passes.end_to_end != nullptr) return passes.end_to_end(dst, plane, p, s);
  for (int64_t first = 0; first < p.hout; first += p.band_rows) {
    const int64_t rows = std::min(p.band_rows, p.hout - first);
    passes.column(s, plane, end, p, first, rows);
    passes.window(dst + first * p.wout, s, p, rows);
  }
}

}  // namespace

template <typename T>
void MaxPool2dQuantized(T* output, const T* input, const ir::MaxPool2d& node, bool vectors) {
  CheckRank4(node.input.shape);
  CheckRank4(node.output.shape);
  const auto& in = node.input.shape.shape;
  const auto& out = node.output.shape.shape;
  RUVO_CHECK(in[0] == out[0] && in[1] == out[1])
      << "max pooling " << node.output.id << " keeps batch and channels";
  RUVO_CHECK(node.kernel_height > 0 && node.kernel_width > 0 && node.strides.h > 0 &&
             node.strides.w > 0)
      << "max pooling " << node.output.id << " needs a positive kernel and strides";
  RUVO_CHECK(node.padding.top >= 0 && node.padding.left >= 0)
      << "max pooling " << node.output.id << " needs padding that is not negative";
  RUVO_CHECK(input);
  RUVO_CHECK(output);
  const int64_t hout = std::max<int64_t>(out[2], 0), wout = std::max<int64_t>(out[3], 0);
  if (hout == 0 || wout == 0) return;
  Plane p(in[2], in[3], hout, wout, node.kernel_height, node.kernel_width, node.strides.h, node.strides.w,
          node.padding.top, node.padding.left);
  const Passes<T> passes = ChoosePasses<T>(p, vectors);
  const int64_t planes = std::max<int64_t>(out[0], 0) * std::max<int64_t>(out[1], 0);
  p.streamed = planes * p.hin * p.win > kStreamedBytes;
  // Planes are independent; a task pools a few, so that its scratch rows are
  // made once for them. A compare of the vector loops costs about what a
  // multiply-add of the kernels the team sizes are counted in does.
  constexpr int64_t kPlanesPerTask = 8;
  const int64_t tasks = (planes + kPlanesPerTask - 1) / kPlanesPerTask;
  ParallelFor(tasks, kPlanesPerTask * p.hout * (p.wout * p.kw + p.win * p.kh), [&](int64_t t) {
    Scratch<T> scratch(p, passes.end_to_end != nullptr);
    for (int64_t i = t * kPlanesPerTask; i < std::min(planes, (t + 1) * kPlanesPerTask); ++i) {
      PoolPlane(output + i * p.hout * p.wout, input + i * p.hin * p.win, input + planes * p.hin * p.win, p,
                passes, scratch);
    }
  });
}

template void MaxPool2dQuantized<int8_t>(int8_t*, const int8_t*, const ir::MaxPool2d&, bool);
template void MaxPool2dQuantized<uint8_t>(uint8_t*, const uint8_t*, const ir::MaxPool2d&, bool);

}  // namespace ruvo::execute::interpreter

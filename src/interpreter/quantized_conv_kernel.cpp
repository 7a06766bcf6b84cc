#include "interpreter/quantized_conv_kernel.h"

#include <omp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "arithmetic/integer_arith.h"
#include "interpreter/conv_geometry.h"
#include "interpreter/parallel_for.h"
#include "interpreter/quantized_conv.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

using Geometry = QuantizedConvKernel::Geometry;

// A tile is kMr output channels by kNr output positions. Panels hold the
// reduction index k = (ic, ky, kx) in pairs: for each pair p, a weight panel
// has kMr (w[2p], w[2p + 1]) pairs and an input panel kNr (x[2p], x[2p + 1])
// pairs, so that one 32-bit broadcast of a weight pair against a vector of
// input pairs gives a vector of two-term sums.
constexpr int64_t kMr = 8;
constexpr int64_t kNr = 32;

int64_t CeilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

int64_t ReductionSize(const Geometry& geo) {
  return geo.group_in_channels * geo.kernel_height * geo.kernel_width;
}

template <typename Node>
Geometry MakeGeometry(const Node& node, bool transposed) {
  const auto& in = node.input.shape.shape;
  const auto& w = node.weights.shape.shape;
  const auto& out = node.output.shape.shape;
  Geometry g{};
  g.batch = out[0];
  g.groups = node.groups;
  g.in_channels = in[1];
  g.in_height = in[2];
  g.in_width = in[3];
  g.out_channels = out[1];
  g.out_height = out[2];
  g.out_width = out[3];
  // A grouped record's weights need only hold the right count: they are read
  // as (out channels, in channels / groups, height, width).
  g.group_in_channels = in[1] / node.groups;
  g.group_out_channels = out[1] / node.groups;
  g.kernel_height = w[2];
  g.kernel_width = w[3];
  g.stride_h = node.strides.h;
  g.stride_w = node.strides.w;
  g.dilation_h = node.dilations.h;
  g.dilation_w = node.dilations.w;
  g.top = node.padding.top;
  g.left = node.padding.left;
  g.transposed = transposed;
  return g;
}

// Whether v - zero_point fits 16 bits for every v of T.
template <typename T>
bool CentredFitsInt16(int32_t zero_point) {
  constexpr int64_t kLow = std::numeric_limits<int16_t>::min();
  constexpr int64_t kHigh = std::numeric_limits<int16_t>::max();
  return int64_t{std::numeric_limits<T>::max()} - zero_point <= kHigh &&
         int64_t{std::numeric_limits<T>::min()} - zero_point >= kLow;
}

// The input row (or column) a window tap reads, times `scale`, or -1 where
// the tap falls outside the input, for every (output index, tap) pair.
std::vector<int64_t> TapMap(int64_t outputs, int64_t taps, int64_t stride, int64_t dilation,
                            int64_t pad, int64_t extent, int64_t scale, bool transposed) {
  std::vector<int64_t> map(static_cast<size_t>(outputs * taps), -1);
  for (int64_t o = 0; o < outputs; ++o) {
    for (int64_t t = 0; t < taps; ++t) {
      int64_t i = o * stride + t * dilation - pad;
      if (transposed) {
        // Output o takes input i where i * stride - pad + t * dilation = o.
        const int64_t scaled = o + pad - t * dilation;
        i = scaled >= 0 && scaled % stride == 0 ? scaled / stride : -1;
      }
      if (i >= 0 && i < extent) map[o * taps + t] = i * scale;
    }
  }
  return map;
}

struct TapMaps {
  std::vector<int64_t> rows;     // (oy, ky) -> offset of the input row
  std::vector<int64_t> columns;  // (ox, kx) -> input column
};

TapMaps MakeTapMaps(const Geometry& geo) {
  return {TapMap(geo.out_height, geo.kernel_height, geo.stride_h, geo.dilation_h, geo.top,
                 geo.in_height, geo.in_width, geo.transposed),
          TapMap(geo.out_width, geo.kernel_width, geo.stride_w, geo.dilation_w, geo.left,
                 geo.in_width, 1, geo.transposed)};
}

// The scratch one thread needs to pack an input panel.
int64_t OffsetsSize(const Geometry& geo) {
  return (geo.kernel_height + geo.kernel_width + 4) * kNr;
}

// A transposed convolution's panel, through the tap maps: a tap reads the
// input only where the stride divides its distance from the output.
template <typename T, typename B>
void PackTransposedTaps(const Geometry& geo, const TapMaps& maps, const T* group_input,
                        int32_t zero_point, int64_t first, int64_t live, int64_t ic_begin,
                        int64_t ic_end, int64_t* offsets, B* panel) {
  const int64_t kh = geo.kernel_height, kw = geo.kernel_width;
  // Per position the offsets of its taps' rows and columns.
  int64_t* rows = offsets;
  int64_t* columns = offsets + kh * kNr;
  for (int64_t j = 0; j < live; ++j) {
    const int64_t oy = (first + j) / geo.out_width, ox = (first + j) % geo.out_width;
    for (int64_t ky = 0; ky < kh; ++ky) rows[ky * kNr + j] = maps.rows[oy * kh + ky];
    for (int64_t kx = 0; kx < kw; ++kx) columns[kx * kNr + j] = maps.columns[ox * kw + kx];
  }
  const int64_t plane_size = geo.in_height * geo.in_width;
  int64_t k = ic_begin * kh * kw;
  for (int64_t ic = ic_begin; ic < ic_end; ++ic) {
    const T* plane = group_input + ic * plane_size;
    for (int64_t ky = 0; ky < kh; ++ky) {
      const int64_t* row = rows + ky * kNr;
      for (int64_t kx = 0; kx < kw; ++kx, ++k) {
        const int64_t* column = columns + kx * kNr;
        B* dst = panel + (k / 2) * kNr * 2 + (k & 1);
        // An empty input plane has no element to read at all.
        for (int64_t j = 0; j < live; ++j) {
          dst[j * 2] = (row[j] | column[j]) >= 0
                           ? static_cast<B>(WrapSub<int32_t>(plane[row[j] + column[j]], zero_point))
                           : B{0};
        }
      }
    }
  }
}

// A convolution's panel in runs along output rows: within a run, tap
// (ky, kx) reads one input row at columns ox * stride + kx * dilation - left,
// and the ox whose column is inside the input form one range.
template <typename T, typename B>
void PackConvolutionRuns(const Geometry& geo, const TapMaps& maps, const T* group_input,
                         int32_t zero_point, int64_t first, int64_t live, int64_t ic_begin,
                         int64_t ic_end, int64_t* offsets, B* panel) {
  const int64_t kh = geo.kernel_height, kw = geo.kernel_width, wout = geo.out_width;
  const int64_t sw = geo.stride_w;
  // Per kx the range [begin, end) of ox that reads inside the input.
  int64_t* begin = offsets;
  int64_t* end = offsets + kw;
  for (int64_t kx = 0; kx < kw; ++kx) {
    const int64_t offset = kx * geo.dilation_w - geo.left;
    const int64_t last_in = geo.in_width - 1 - offset;
    begin[kx] = offset >= 0 ? 0 : std::min(CeilDiv(-offset, sw), wout);
    end[kx] = last_in < 0 ? 0 : std::min(last_in / sw + 1, wout);
  }
  // The runs: first position in the block, output row, first column, length.
  int64_t* runs = offsets + 2 * kw;
  int64_t run_count = 0;
  for (int64_t j = 0; j < live; ++run_count) {
    const int64_t oy = (first + j) / wout, ox = (first + j) % wout;
    const int64_t length = std::min(live - j, wout - ox);
    int64_t* run = runs + run_count * 4;
    run[0] = j;
    run[1] = oy;
    run[2] = ox;
    run[3] = length;
    j += length;
  }
  const int64_t plane_size = geo.in_height * geo.in_width;
  int64_t k = ic_begin * kh * kw;
  for (int64_t ic = ic_begin; ic < ic_end; ++ic) {
    const T* plane = group_input + ic * plane_size;
    for (int64_t ky = 0; ky < kh; ++ky) {
      for (int64_t kx = 0; kx < kw; ++kx, ++k) {
        B* dst = panel + (k / 2) * kNr * 2 + (k & 1);
        const int64_t offset = kx * geo.dilation_w - geo.left;
        for (int64_t r = 0; r < run_count; ++r) {
          const int64_t* run = runs + r * 4;
          const int64_t row = maps.rows[run[1] * kh + ky];
          const int64_t ox0 = run[2], ox1 = run[2] + run[3];
          // dst index of column ox: (shift + ox) * 2.
          const int64_t shift = run[0] - ox0;
          const int64_t lo = row < 0 ? ox1 : std::clamp(begin[kx], ox0, ox1);
          const int64_t hi = row < 0 ? ox1 : std::clamp(end[kx], lo, ox1);
          for (int64_t ox = ox0; ox < lo; ++ox) dst[(shift + ox) * 2] = B{0};
          for (int64_t ox = lo; ox < hi; ++ox) {
            dst[(shift + ox) * 2] =
                static_cast<B>(WrapSub<int32_t>(plane[row + ox * sw + offset], zero_point));
          }
          for (int64_t ox = hi; ox < ox1; ++ox) dst[(shift + ox) * 2] = B{0};
        }
      }
    }
  }
}

// The input channels [ic_begin, ic_end) of the panel of kNr positions from
// `first` for one batch and group: centred values, 0 where a tap is outside
// the input and past the last position; the slice that ends the channels also
// zeroes the odd tail of k. Writes only its own k, so that slices of one panel
// can be packed side by side. `offsets` has OffsetsSize values.
template <typename T, typename B>
void PackInputSlice(const Geometry& geo, const TapMaps& maps, const T* input, int32_t zero_point,
                    int64_t n, int64_t g, int64_t first, int64_t ic_begin, int64_t ic_end,
                    int64_t* offsets, B* panel) {
  if (ic_begin >= ic_end) return;
  const int64_t live = std::min(kNr, geo.out_height * geo.out_width - first);
  const int64_t taps = geo.kernel_height * geo.kernel_width;
  const int64_t k_size = ReductionSize(geo);
  const auto zero = [&](int64_t k, int64_t from) {
    B* dst = panel + (k / 2) * kNr * 2 + (k & 1);
    for (int64_t j = from; j < kNr; ++j) dst[j * 2] = B{0};
  };
  if (live < kNr) {
    for (int64_t k = ic_begin * taps; k < ic_end * taps; ++k) zero(k, live);
  }
  if (ic_end == geo.group_in_channels && k_size % 2 != 0) zero(k_size, 0);
  const int64_t plane_size = geo.in_height * geo.in_width;
  const T* group_input = input + (n * geo.in_channels + g * geo.group_in_channels) * plane_size;
  if (geo.transposed) {
    PackTransposedTaps(geo, maps, group_input, zero_point, first, live, ic_begin, ic_end, offsets,
                       panel);
  } else {
    PackConvolutionRuns(geo, maps, group_input, zero_point, first, live, ic_begin, ic_end,
                        offsets, panel);
  }
}

// The weight panels of every group and channel block, centred, 0 for the
// channels past the group's end and the odd tail of k. Pair p holds the
// reduction indices (2p, 2p + 1), or with `channel_pairs` the same tap of
// the input channels (2c, 2c + 1), where p = (c, ky, kx).
template <typename A>
std::vector<A> PackWeights(const Geometry& geo, const int8_t* weights, int32_t zero_point,
                           bool channel_pairs) {
  const int64_t k = ReductionSize(geo), k2 = CeilDiv(k, 2);
  const int64_t taps = geo.kernel_height * geo.kernel_width;
  const int64_t blocks = CeilDiv(geo.group_out_channels, kMr);
  std::vector<A> packed(static_cast<size_t>(geo.groups * blocks * k2 * kMr * 2), A{0});
#pragma omp parallel for schedule(static) num_threads(TeamSize(geo.out_channels * k))
  for (int64_t gb = 0; gb < geo.groups * blocks; ++gb) {
    const int64_t g = gb / blocks, block = gb % blocks;
    A* panel = packed.data() + gb * k2 * kMr * 2;
    for (int64_t m = 0; m < kMr; ++m) {
      const int64_t o = block * kMr + m;
      if (o >= geo.group_out_channels) break;
      const int8_t* w = weights + (g * geo.group_out_channels + o) * k;
      for (int64_t p = 0; p < k2; ++p) {
        const int64_t first = channel_pairs ? (p / taps) * 2 * taps + p % taps : 2 * p;
        const int64_t second = channel_pairs ? first + taps : first + 1;
        A* pair = panel + p * kMr * 2 + m * 2;
        pair[0] = static_cast<A>(WrapSub<int32_t>(w[first], zero_point));
        if (second < k) pair[1] = static_cast<A>(WrapSub<int32_t>(w[second], zero_point));
      }
    }
  }
  return packed;
}

// tile[m * kNr + j] = sum over pairs p of a . b, modulo 2^32, where the kNr
// input pairs of p start at b + offsets[p].
template <typename A, typename B>
using TileFn = void (*)(const A* a, const B* b, const int64_t* offsets, int64_t pairs,
                        int32_t* tile);

template <typename A, typename B>
void TilePlain(const A* a, const B* b, const int64_t* offsets, int64_t pairs, int32_t* tile) {
  uint32_t acc[kMr * kNr] = {};
  for (int64_t p = 0; p < pairs; ++p) {
    const A* ap = a + p * kMr * 2;
    const B* bp = b + offsets[p];
    for (int64_t m = 0; m < kMr; ++m) {
      const auto a0 = static_cast<uint32_t>(ap[m * 2]), a1 = static_cast<uint32_t>(ap[m * 2 + 1]);
      for (int64_t j = 0; j < kNr; ++j) {
        acc[m * kNr + j] += a0 * static_cast<uint32_t>(bp[j * 2]) +
                            a1 * static_cast<uint32_t>(bp[j * 2 + 1]);
      }
    }
  }
  for (int64_t i = 0; i < kMr * kNr; ++i) tile[i] = static_cast<int32_t>(acc[i]);
}

#if defined(__x86_64__)

int32_t WeightPair(const int16_t* a) {
  int32_t pair;
  std::memcpy(&pair, a, sizeof pair);
  return pair;
}

// madd multiplies 16-bit pairs and adds each pair's two products into 32
// bits, wrapping in the one case that overflows (both pairs -32768): the
// sums stay exact modulo 2^32.
__attribute__((target("avx2"))) void TileAvx2(const int16_t* a, const int16_t* b,
                                              const int64_t* offsets, int64_t pairs,
                                              int32_t* tile) {
  for (int64_t m0 = 0; m0 < kMr; m0 += 4) {
    for (int64_t j0 = 0; j0 < kNr; j0 += 16) {
      __m256i acc[4][2];
      for (auto& row : acc) row[0] = row[1] = _mm256_setzero_si256();
      for (int64_t p = 0; p < pairs; ++p) {
        const int16_t* bp = b + offsets[p] + j0 * 2;
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bp + 16));
        const int16_t* ap = a + p * kMr * 2 + m0 * 2;
        for (int m = 0; m < 4; ++m) {
          const __m256i w = _mm256_set1_epi32(WeightPair(ap + m * 2));
          acc[m][0] = _mm256_add_epi32(acc[m][0], _mm256_madd_epi16(w, b0));
          acc[m][1] = _mm256_add_epi32(acc[m][1], _mm256_madd_epi16(w, b1));
        }
      }
      for (int m = 0; m < 4; ++m) {
        int32_t* out = tile + (m0 + m) * kNr + j0;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), acc[m][0]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), acc[m][1]);
      }
    }
  }
}

__attribute__((target("avx512f,avx512bw"))) void TileAvx512(const int16_t* a, const int16_t* b,
                                                            const int64_t* offsets,
                                                            int64_t pairs, int32_t* tile) {
  __m512i acc[kMr][2];
  for (auto& row : acc) row[0] = row[1] = _mm512_setzero_si512();
  for (int64_t p = 0; p < pairs; ++p) {
    const int16_t* bp = b + offsets[p];
    const __m512i b0 = _mm512_loadu_si512(bp);
    const __m512i b1 = _mm512_loadu_si512(bp + 32);
    const int16_t* ap = a + p * kMr * 2;
    for (int m = 0; m < kMr; ++m) {
      const __m512i w = _mm512_set1_epi32(WeightPair(ap + m * 2));
      acc[m][0] = _mm512_add_epi32(acc[m][0], _mm512_madd_epi16(w, b0));
      acc[m][1] = _mm512_add_epi32(acc[m][1], _mm512_madd_epi16(w, b1));
    }
  }
  for (int m = 0; m < kMr; ++m) {
    _mm512_storeu_si512(tile + m * kNr, acc[m][0]);
    _mm512_storeu_si512(tile + m * kNr + 16, acc[m][1]);
  }
}

#endif

TileFn<int16_t, int16_t> NarrowTile(KernelIsa isa) {
#if defined(__x86_64__)
  switch (isa) {
    case KernelIsa::kPlain: break;
    case KernelIsa::kAvx2: return TileAvx2;
    case KernelIsa::kAvx512: return TileAvx512;
  }
#else
  (void)isa;
#endif
  return TilePlain<int16_t, int16_t>;
}

// How the tasks of a convolution cut its columns: into runs of channel
// blocks, only as far as needed for a few tasks per thread.
struct TaskSplit {
  int threads;
  int64_t runs, run_length;
};

TaskSplit SplitTasks(int64_t columns, int64_t channel_blocks, int64_t pairs) {
  const int threads = TeamSize(columns * channel_blocks * pairs * 2 * kMr * kNr);
  const int64_t runs = std::clamp<int64_t>(CeilDiv(8 * threads, columns), 1, channel_blocks);
  return {threads, runs, CeilDiv(channel_blocks, runs)};
}

// The tiles of one task: the weight panels of channel blocks [begin, end) of
// group g times the column's input `b`. Each kept tile row goes to
// store(row, output channel).
template <typename A, typename B, typename Store>
void RunTiles(const Geometry& geo, const A* weights, const B* b, const int64_t* offsets, int64_t pairs,
              int64_t channel_blocks, int64_t g, int64_t begin, int64_t end, TileFn<A, B> tile_fn,
              Store&& store) {
  int32_t tile[kMr * kNr];
  for (int64_t block = begin; block < end; ++block) {
    tile_fn(weights + (g * channel_blocks + block) * pairs * kMr * 2, b, offsets, pairs, tile);
    const int64_t rows = std::min(kMr, geo.group_out_channels - block * kMr);
    for (int64_t m = 0; m < rows; ++m) {
      store(tile + m * kNr, g * geo.group_out_channels + block * kMr + m);
    }
  }
}

// A task is one column (batch, group, position block) with a run of its
// channel blocks, the column's input panel times every weight panel of the
// run. Columns are cut into runs only as far as needed for a few tasks per
// thread, and tasks are handed out as threads come free, so that a thread
// slowed by other load holds up little. Uncut columns are packed by their
// task; cut ones (few columns, many channels) are packed once beforehand, in
// slices of input channels spread over the team, instead of once per run.
template <typename A, typename B, typename T>
void Convolve(const Geometry& geo, const A* weights, const T* input, int32_t zero_point,
              int32_t* output, TileFn<A, B> tile_fn) {
  const int64_t pairs = CeilDiv(ReductionSize(geo), 2);
  const int64_t positions = geo.out_height * geo.out_width;
  const int64_t position_blocks = CeilDiv(positions, kNr);
  const int64_t channel_blocks = CeilDiv(geo.group_out_channels, kMr);
  const int64_t columns = geo.batch * geo.groups * position_blocks;
  if (columns <= 0 || channel_blocks <= 0) return;
  const TaskSplit split = SplitTasks(columns, channel_blocks, pairs);
  const int threads = split.threads;
  const int64_t runs = split.runs, run_length = split.run_length;
  const TapMaps maps = MakeTapMaps(geo);
  const int64_t panel_size = pairs * kNr * 2;
  const int64_t offsets_size = OffsetsSize(geo);
  const bool prepacked = runs > 1;
  const int64_t slices = std::clamp<int64_t>(geo.group_in_channels, 1, runs);
  const int64_t slice_channels = CeilDiv(geo.group_in_channels, slices);
  // Scratch allocated here: nothing may throw inside the team. The packers
  // write every panel element, so none is cleared first: clearing the
  // prepacked panels would be a serial pass over megabytes.
  const std::unique_ptr<B[]> panels(
      new B[static_cast<size_t>((prepacked ? columns : threads) * panel_size)]);
  std::vector<int64_t> offsets(static_cast<size_t>(threads * offsets_size));
  std::vector<int64_t> panel_offsets(static_cast<size_t>(pairs));
  for (int64_t p = 0; p < pairs; ++p) panel_offsets[p] = p * kNr * 2;
  const auto column_origin = [&](int64_t column, int64_t* n, int64_t* g) {
    *g = (column / position_blocks) % geo.groups;
    *n = column / position_blocks / geo.groups;
    return (column % position_blocks) * kNr;
  };
#pragma omp parallel num_threads(threads)
  {
    int64_t* thread_offsets = offsets.data() + omp_get_thread_num() * offsets_size;
    if (prepacked) {
#pragma omp for schedule(dynamic)
      for (int64_t task = 0; task < columns * slices; ++task) {
        const int64_t column = task / slices, slice = task % slices;
        int64_t n = 0, g = 0;
        const int64_t first = column_origin(column, &n, &g);
        const int64_t ic_end = std::min(geo.group_in_channels, (slice + 1) * slice_channels);
        PackInputSlice(geo, maps, input, zero_point, n, g, first, slice * slice_channels, ic_end,
                       thread_offsets, panels.get() + column * panel_size);
      }
    }
#pragma omp for schedule(dynamic)
    for (int64_t task = 0; task < columns * runs; ++task) {
      const int64_t column = task / runs, run = task % runs;
      int64_t n = 0, g = 0;
      const int64_t first = column_origin(column, &n, &g);
      const int64_t live = std::min(kNr, positions - first);
      B* panel = panels.get() + (prepacked ? column : omp_get_thread_num()) * panel_size;
      if (!prepacked) {
        PackInputSlice(geo, maps, input, zero_point, n, g, first, 0, geo.group_in_channels,
                       thread_offsets, panel);
      }
      const auto store = [&](const int32_t* row, int64_t oc) {
        std::copy(row, row + live, output + (n * geo.out_channels + oc) * positions + first);
      };
      RunTiles(geo, weights, panel, panel_offsets.data(), pairs, channel_blocks, g, run * run_length,
               std::min(channel_blocks, (run + 1) * run_length), tile_fn, store);
    }
  }
}

// The output block of one tile row: positions first + j over rows padded to
// `width` columns, of which those past the output's width are dropped.
void StoreKeptColumns(const int32_t* row, int64_t live, int64_t first, int64_t width,
                      int64_t out_width, int32_t* plane) {
  for (int64_t j = 0, q = first; j < live;) {
    const int64_t oy = q / width, ox = q % width;
    const int64_t length = std::min(live - j, width - ox);
    const int64_t kept = std::clamp<int64_t>(out_width - ox, 0, length);
    std::copy(row + j, row + j + kept, plane + oy * out_width + ox);
    j += length;
    q += length;
  }
}

// The sizes of a convolution over padded rows, in output positions q =
// oy * width + ox and in pairs of padded input values.
struct PaddedRowsLayout {
  int64_t width;      // padded row length
  int64_t rows;       // padded rows of one plane
  int64_t positions;  // out_height * width
  int64_t position_blocks;
  int64_t channel_pairs;  // of one group
  int64_t pairs;          // of one reduction: channel pairs times taps
  int64_t channel_blocks;
  int64_t columns;
  int64_t plane_pairs;  // of one padded plane
  int64_t planes;
  int64_t u_begin, u_end;  // the padded columns that hold input
};

PaddedRowsLayout LayOutPaddedRows(const Geometry& geo) {
  PaddedRowsLayout l;
  const int64_t kh = geo.kernel_height, kw = geo.kernel_width;
  l.width = geo.out_width + (kw - 1) * geo.dilation_w;
  l.rows = geo.out_height + (kh - 1) * geo.dilation_h;
  l.positions = geo.out_height * l.width;
  l.position_blocks = CeilDiv(l.positions, kNr);
  l.channel_pairs = geo.group_in_channels / 2;
  l.pairs = l.channel_pairs * kh * kw;
  l.channel_blocks = CeilDiv(geo.group_out_channels, kMr);
  l.columns = geo.batch * geo.groups * l.position_blocks;
  // The last block reads up to its end plus the farthest tap.
  l.plane_pairs =
      l.position_blocks * kNr + (kh - 1) * geo.dilation_h * l.width + (kw - 1) * geo.dilation_w;
  l.planes = geo.batch * geo.groups * l.channel_pairs;
  l.u_begin = std::min(l.width, geo.left);
  l.u_end = std::clamp<int64_t>(geo.in_width + geo.left, l.u_begin, l.width);
  return l;
}

// The steps of one ConvolvePaddedRows call over its padded planes: filling
// pairs of planes and running the tiles of a column, both called by the
// team's threads. Scratch is allocated on construction: nothing may throw
// inside the team.
template <typename A, typename B, typename T>
class PaddedRowsConv {
 public:
  PaddedRowsConv(const Geometry& geo, const PaddedRowsLayout& layout, const A* weights,
                 const T* input, int32_t zero_point, int32_t* output, TileFn<A, B> tile_fn,
                 int64_t run_length)
      : geo_(geo),
        l_(layout),
        weights_(weights),
        input_(input),
        zero_point_(zero_point),
        output_(output),
        tile_fn_(tile_fn),
        run_length_(run_length),
        tap_offsets_(static_cast<size_t>(layout.pairs)),
        padded_(new B[static_cast<size_t>(layout.planes * layout.plane_pairs * 2)]) {
    const int64_t kh = geo.kernel_height, kw = geo.kernel_width;
    for (int64_t c = 0; c < l_.channel_pairs; ++c) {
      for (int64_t ky = 0; ky < kh; ++ky) {
        for (int64_t kx = 0; kx < kw; ++kx) {
          tap_offsets_[(c * kh + ky) * kw + kx] =
              (c * l_.plane_pairs + ky * geo.dilation_h * l_.width + kx * geo.dilation_w) * 2;
        }
      }
    }
  }

  // Pairs [p0, p1) of one plane: 0, then the input rows that begin there;
  // p1 is plane_pairs for the plane's end.
  void Fill(int64_t plane, int64_t p0, int64_t p1) const {
    const int64_t in_plane = geo_.in_height * geo_.in_width;
    const int64_t c = plane % l_.channel_pairs, ng = plane / l_.channel_pairs;
    const int64_t g = ng % geo_.groups, n = ng / geo_.groups;
    const T* x0 = input_ + (n * geo_.in_channels + g * geo_.group_in_channels + 2 * c) * in_plane;
    const T* x1 = x0 + in_plane;
    B* dst = padded_.get() + plane * l_.plane_pairs * 2;
    std::fill(dst + p0 * 2, dst + p1 * 2, B{0});
    const int64_t r1 = p1 == l_.plane_pairs ? l_.rows : p1 / l_.width;
    for (int64_t r = p0 / l_.width; r < r1; ++r) {
      const int64_t y = r - geo_.top;
      if (y < 0 || y >= geo_.in_height) continue;
      B* row = dst + r * l_.width * 2;
      const int64_t shift = y * geo_.in_width - geo_.left;
      for (int64_t u = l_.u_begin; u < l_.u_end; ++u) {
        row[u * 2] = static_cast<B>(WrapSub<int32_t>(x0[shift + u], zero_point_));
        row[u * 2 + 1] = static_cast<B>(WrapSub<int32_t>(x1[shift + u], zero_point_));
      }
    }
  }

  // The padded rows that columns [begin, end) begin in, in every plane of
  // their batches and groups.
  void FillRowsOf(int64_t begin, int64_t end) const {
    const int64_t last_ng = end > begin ? (end - 1) / l_.position_blocks : -1;
    for (int64_t ng = begin / l_.position_blocks; ng <= last_ng; ++ng) {
      const int64_t p0 = PairsFrom(ng, begin), p1 = PairsFrom(ng, end);
      for (int64_t c = 0; p0 < p1 && c < l_.channel_pairs; ++c)
        Fill(ng * l_.channel_pairs + c, p0, p1);
    }
  }

  // The tiles of one column's run of channel blocks.
  void RunColumn(int64_t column, int64_t run) const {
    const int64_t ng = column / l_.position_blocks;
    const int64_t g = ng % geo_.groups, n = ng / geo_.groups;
    const int64_t first = (column % l_.position_blocks) * kNr;
    const int64_t live = std::min(kNr, l_.positions - first);
    const int64_t out_plane = geo_.out_height * geo_.out_width;
    const B* b = padded_.get() + (ng * l_.channel_pairs * l_.plane_pairs + first) * 2;
    const auto store = [&](const int32_t* row, int64_t oc) {
      StoreKeptColumns(row, live, first, l_.width, geo_.out_width,
                       output_ + (n * geo_.out_channels + oc) * out_plane);
    };
    RunTiles(geo_, weights_, b, tap_offsets_.data(), l_.pairs, l_.channel_blocks, g,
             run * run_length_, std::min(l_.channel_blocks, (run + 1) * run_length_), tile_fn_,
             store);
  }

 private:
  // The first pair, in each plane of batch and group ng, of the rows that
  // the columns from `column` on begin in: 0 before ng's columns, plane_pairs
  // after them.
  int64_t PairsFrom(int64_t ng, int64_t column) const {
    const int64_t d = column - ng * l_.position_blocks;
    if (d <= 0) return 0;
    if (d >= l_.position_blocks) return l_.plane_pairs;
    return std::min(l_.rows, CeilDiv(d * kNr, l_.width)) * l_.width;
  }

  const Geometry& geo_;
  const PaddedRowsLayout& l_;
  const A* weights_;
  const T* input_;
  const int32_t zero_point_;
  int32_t* output_;
  const TileFn<A, B> tile_fn_;
  const int64_t run_length_;
  std::vector<int64_t> tap_offsets_;
  const std::unique_ptr<B[]> padded_;
};

// A stride-1 convolution without panels. Output position (oy, ox) is taken
// as q = oy * width + ox over input rows padded to `width` columns, so that
// tap (ky, kx) reads the padded plane at q + ky * dh * width + kx * dw for
// every q: a block of kNr consecutive q reads kNr consecutive values per tap.
// Each pair of input channels of a group becomes one plane of centred
// (x[2c], x[2c + 1]) pairs, 0 in the padding, so the weights pair up the
// same tap of two channels. The columns past the output's width are
// computed and dropped. Tasks are as in Convolve, except that where every
// column is a task of its own, each thread takes a fixed range of them.
template <typename A, typename B, typename T>
void ConvolvePaddedRows(const Geometry& geo, const A* weights, const T* input, int32_t zero_point,
                        int32_t* output, TileFn<A, B> tile_fn) {
  const PaddedRowsLayout l = LayOutPaddedRows(geo);
  if (l.columns <= 0 || l.channel_blocks <= 0) return;
  const TaskSplit split = SplitTasks(l.columns, l.channel_blocks, l.pairs);
  const PaddedRowsConv<A, B, T> conv(geo, l, weights, input, zero_point, output, tile_fn,
                                     split.run_length);
  const int64_t runs = split.runs;
  // The planes are filled by the team that then reads them: on one thread
  // the filling would hold up the whole team.
#pragma omp parallel num_threads(split.threads)
  {
    if (runs == 1) {
      // Every column is a task: each thread takes one range of neighbouring
      // columns and fills the padded rows its columns begin in, so that it
      // reads them from its own cache rather than from the core that filled
      // the plane; on 56 x 56 planes at 4 threads that traffic cost a third
      // of the convolution, more than handing tasks to whichever thread is
      // free gains.
      const int64_t t = omp_get_thread_num(), team = omp_get_num_threads();
      const int64_t begin = l.columns * t / team, end = l.columns * (t + 1) / team;
      conv.FillRowsOf(begin, end);
#pragma omp barrier
      for (int64_t column = begin; column < end; ++column) conv.RunColumn(column, 0);
    } else {
#pragma omp for schedule(static)
      for (int64_t plane = 0; plane < l.planes; ++plane) conv.Fill(plane, 0, l.plane_pairs);
#pragma omp for schedule(dynamic)
      for (int64_t task = 0; task < l.columns * runs; ++task)
        conv.RunColumn(task / runs, task % runs);
    }
  }
}

// Whether the convolution reads padded rows (ConvolvePaddedRows): stride 1,
// and input channels that pair up within each group. Without input channels
// the panels give the zero sums.
bool ReadsPaddedRows(const Geometry& geo) {
  return !geo.transposed && geo.stride_h == 1 && geo.stride_w == 1 &&
         geo.group_in_channels >= 2 && geo.group_in_channels % 2 == 0;
}

// Either form of the convolution, as the geometry reads.
template <typename A, typename B, typename T>
void ConvolveAny(const Geometry& geo, const A* weights, const T* input, int32_t zero_point,
                 int32_t* output, TileFn<A, B> tile_fn) {
  if (ReadsPaddedRows(geo)) {
    ConvolvePaddedRows<A, B>(geo, weights, input, zero_point, output, tile_fn);
  } else {
    Convolve<A, B>(geo, weights, input, zero_point, output, tile_fn);
  }
}

}  // namespace

QuantizedConvKernel::QuantizedConvKernel(const ir::QuantizedConv2d& node)
    : isa_(AvailableKernelIsas().back()) {
  CheckQuantizedConvGeometry(node);
  geo_ = MakeGeometry(node, false);
}

QuantizedConvKernel::QuantizedConvKernel(const ir::QuantizedTransConv2d& node)
    : isa_(AvailableKernelIsas().back()) {
  CheckConvGeometry(node);
  RUVO_CHECK_INPUT(node.input.type == ir::DataType::Int8 &&
                       node.weights.type == ir::DataType::Int8 &&
                       node.output.type == ir::DataType::Int32,
                   "quantized transposed convolution " << node.output.id
                                                       << " needs an Int8 input and weights and "
                                                          "an Int32 output");
  geo_ = MakeGeometry(node, true);
}

void QuantizedConvKernel::SetWeights(const int8_t* weights, int32_t weight_zero_point) {
  narrow_ = CentredFitsInt16<int8_t>(weight_zero_point);
  if (narrow_) {
    narrow_weights_ =
        PackWeights<int16_t>(geo_, weights, weight_zero_point, ReadsPaddedRows(geo_));
    wide_weights_.clear();
  } else {
    wide_weights_ =
        PackWeights<int32_t>(geo_, weights, weight_zero_point, ReadsPaddedRows(geo_));
    narrow_weights_.clear();
  }
  weight_zero_point_ = weight_zero_point;
  packed_ = true;
}

template <typename T>
void QuantizedConvKernel::Run(int32_t* output, const T* input, int32_t input_zero_point) const {
  RUVO_CHECK(packed_) << "the convolution kernel runs without weights";
  const bool narrow_input = CentredFitsInt16<T>(input_zero_point);
  if (narrow_ && narrow_input) {
    ConvolveAny<int16_t, int16_t>(geo_, narrow_weights_.data(), input, input_zero_point, output,
                                  NarrowTile(isa_));
  } else if (narrow_) {
    ConvolveAny<int16_t, int32_t>(geo_, narrow_weights_.data(), input, input_zero_point, output,
                                  TilePlain<int16_t, int32_t>);
  } else if (narrow_input) {
    ConvolveAny<int32_t, int16_t>(geo_, wide_weights_.data(), input, input_zero_point, output,
                                  TilePlain<int32_t, int16_t>);
  } else {
    ConvolveAny<int32_t, int32_t>(geo_, wide_weights_.data(), input, input_zero_point, output,
                                  TilePlain<int32_t, int32_t>);
  }
}

template void QuantizedConvKernel::Run<int8_t>(int32_t*, const int8_t*, int32_t) const;
template void QuantizedConvKernel::Run<uint8_t>(int32_t*, const uint8_t*, int32_t) const;

template <typename T>
void QuantizedConv2dExact(int32_t* output, const T* input, const int8_t* weights,
                          int32_t input_zero_point, int32_t weight_zero_point,
                          const ir::QuantizedConv2d& node) {
  QuantizedConvKernel kernel(node);
  kernel.SetWeights(weights, weight_zero_point);
  kernel.Run(output, input, input_zero_point);
}

template void QuantizedConv2dExact<int8_t>(int32_t*, const int8_t*, const int8_t*, int32_t,
                                           int32_t, const ir::QuantizedConv2d&);
template void QuantizedConv2dExact<uint8_t>(int32_t*, const uint8_t*, const int8_t*, int32_t,
                                            int32_t, const ir::QuantizedConv2d&);

void QuantizedTransConv2dExact(int32_t* output, const int8_t* input, const int8_t* weights,
                               int32_t input_zero_point, const ir::QuantizedTransConv2d& node) {
  QuantizedConvKernel kernel(node);
  kernel.SetWeights(weights, 0);
  kernel.Run(output, input, input_zero_point);
}

}  // namespace ruvo::execute::interpreter

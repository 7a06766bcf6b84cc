#include "virtual/compile/decompose_convolution.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ir/internal_check.h"
#include "virtual/compile/address_arithmetic.h"
#include "virtual/compile/shift_inside.h"

namespace ruvo::compile {
namespace {

using instructions::ACC;
using instructions::Buffer;

// A window in input-tile coordinates, with the padding the unit adds before
// its first row and column.
struct Window {
  int64_t start_x = 0;
  int64_t start_y = 0;
  int64_t end_x = 0;
  int64_t end_y = 0;
  int64_t lpad = 0;
  int64_t tpad = 0;
};

// Sub-tile bounds in output-tile coordinates, inclusive.
struct SubTile {
  int64_t x;
  int64_t y;
  int64_t x_end;
  int64_t y_end;
};

struct Geometry {
  int64_t kh, kw, dh, dw, sh, sw;
  int64_t ih, iw;
  int64_t pt, pl;  // padding inside the record's input tile
  int64_t stride;  // row length of the data buffer
  int64_t shift;   // offset of the input tile's first pixel in the data buffer
};

// The extents are checked before any Tile is built: a window that reads no
// input pixel is a model the compiler cannot tile this way, not a broken
// invariant.
void RequireExtent(int64_t sx, int64_t sy, int64_t ex, int64_t ey, const std::string& layer,
                   const SubTile& s) {
  const auto where = [&] {
    return ": the window of layer " + layer + " for output sub-tile (" + std::to_string(s.x) +
           "," + std::to_string(s.y) + ")-(" + std::to_string(s.x_end) + "," +
           std::to_string(s.y_end) + ") reads no input pixel";
  };
  if (ey - sy + 1 <= 0) throw std::logic_error("Found negative sized tile on y-axis" + where());
  if (ex - sx + 1 <= 0) throw std::logic_error("Found negative sized tile on x-axis" + where());
}

// The window runs from the first corner's start to the last corner's doubled
// end, clipped to the input tile; each corner's own window is checked too.
Window WindowOf(const ir::QuantizedConv2d&, const Geometry& g, const SubTile& s,
                const std::string& layer) {
  for (const auto& [cx, cy] : {std::pair{s.x, s.y}, std::pair{s.x_end, s.y_end}}) {
    const int64_t ex = cx * g.sw + (g.kw - 1) * g.dw;
    const int64_t ey = cy * g.sh + (g.kh - 1) * g.dh;
    RequireExtent(cx * g.sw - g.pl, cy * g.sh - g.pt,
                  ex + cx * g.sw - std::max<int64_t>(0, ex - g.iw + 1),
                  ey + cy * g.sh - std::max<int64_t>(0, ey - g.ih + 1), layer, s);
  }
  Window w;
  w.start_x = std::max<int64_t>(0, s.x * g.sw - g.pl);
  w.start_y = std::max<int64_t>(0, s.y * g.sh - g.pt);
  w.end_x = std::min(g.iw - 1, 2 * s.x_end * g.sw + (g.kw - 1) * g.dw);
  w.end_y = std::min(g.ih - 1, 2 * s.y_end * g.sh + (g.kh - 1) * g.dh);
  w.lpad = std::max<int64_t>(0, g.pl - s.x * g.sw);
  w.tpad = std::max<int64_t>(0, g.pt - s.y * g.sh);
  return w;
}

// Input positions by division by the stride, the node's own padding and the
// record's added; the padding is not clamped.
Window WindowOf(const ir::QuantizedTransConv2d& n, const Geometry& g, const SubTile& s,
                const std::string&) {
  RUVO_CHECK(g.sh >= 1 && g.sw >= 1) << "the tile dependencies refuse a transposed stride below 1";
  const int64_t step_x = g.sw > 1 ? 1 : 0, step_y = g.sh > 1 ? 1 : 0;
  const auto start_x = [&](int64_t x) { return (x - (g.kw - 1) * g.dw + step_x + n.padding.left) / g.sw; };
  const auto start_y = [&](int64_t y) { return (y - (g.kh - 1) * g.dh + step_y + n.padding.top) / g.sh; };
  const auto end_x = [&](int64_t x) { return (x + n.padding.right + g.pl) / g.sw; };
  const auto end_y = [&](int64_t y) { return (y + n.padding.bottom + g.pt) / g.sh; };
  // A corner of the sub-tile, or all of it, may lie in a gap that no input
  // pixel reaches, with a stride beyond the kernel or in the rows an output
  // padding adds. A sub-tile no tap reaches reads the input row or column
  // nearest before it: its taps all miss, and the zeros below stay.
  Window w;
  w.start_x = std::max<int64_t>(0, start_x(s.x));
  w.start_y = std::max<int64_t>(0, start_y(s.y));
  w.end_x = std::min(g.iw - 1, end_x(s.x_end));
  w.end_y = std::min(g.ih - 1, end_y(s.y_end));
  if (w.start_x > w.end_x) w.start_x = w.end_x = std::clamp<int64_t>(end_x(s.x_end), 0, g.iw - 1);
  if (w.start_y > w.end_y) w.start_y = w.end_y = std::clamp<int64_t>(end_y(s.y_end), 0, g.ih - 1);
  w.lpad = s.x - w.start_x * g.sw + n.padding.left + g.pl;
  w.tpad = s.y - w.start_y * g.sh + n.padding.top + g.pt;
  return w;
}

// Whether the unit's scatter overwrites every output row (or column) of a
// sub-tile exactly once: it overwrites at the taps below the stride and at the
// last input row, adds at the others, and leaves an element that no tap
// reaches as it was.
bool EachOutputOverwrittenOnce(int64_t inputs, int64_t outputs, int64_t kernel, int64_t stride,
                               int64_t pad) {
  std::vector<int64_t> overwrites(static_cast<size_t>(outputs), 0);
  for (int64_t i = 0; i < inputs; ++i) {
    for (int64_t k = 0; k < kernel; ++k) {
      const int64_t o = i * stride + k - pad;
      if (o >= 0 && o < outputs && (k < stride || i == inputs - 1)) ++overwrites[static_cast<size_t>(o)];
    }
  }
  return std::all_of(overwrites.begin(), overwrites.end(), [](int64_t n) { return n == 1; });
}

// A transposed sub-tile whose scatter leaves elements unwritten starts from
// zeros instead, and every tap adds onto them.
bool NeedsZeroStart(const ir::QuantizedConv2d&, const Geometry&, const SubTile&, const Window&) { return false; }
bool NeedsZeroStart(const ir::QuantizedTransConv2d&, const Geometry& g, const SubTile& s, const Window& w) {
  // Kernel points translated one by one all add.
  if (g.dh != 1 || g.dw != 1 || w.tpad < 0 || w.lpad < 0) return true;
  return !EachOutputOverwrittenOnce(w.end_y - w.start_y + 1, s.y_end - s.y + 1, g.kh, g.sh, w.tpad) ||
         !EachOutputOverwrittenOnce(w.end_x - w.start_x + 1, s.x_end - s.x + 1, g.kw, g.sw, w.lpad);
}

// Zeros over a sub-tile: every tap of this 1 x 1 convolution lands in its
// padding, which holds the zero point 0.
instructions::Convolution ZeroStart(const SubTile& s, const Geometry& g, int32_t isub_off, bool signed_input) {
  instructions::Convolution r;
  r.toh = static_cast<int32_t>(s.y_end - s.y + 1);
  r.tow = static_cast<int32_t>(s.x_end - s.x + 1);
  r.tih = r.tiw = 1;
  r.tpad = r.lpad = 1;
  r.kh = r.kw = 1;
  r.ys = r.xs = 2;
  r.dil_h = r.dil_w = 1;
  r.inStride = static_cast<int32_t>(g.stride);
  r.isub_off = isub_off;
  r.signed_input = signed_input;
  return r;
}

template <typename Record, typename Conv>
Record ConvolutionRecord(const Conv& n, const Geometry& g, const SubTile& s, const Window& w,
                         int32_t isub_off, const std::string& layer) {
  Record r;
  r.toh = static_cast<int32_t>(s.y_end - s.y + 1);
  r.tow = static_cast<int32_t>(s.x_end - s.x + 1);
  r.tih = static_cast<int32_t>(w.end_y - w.start_y + 1);
  r.tiw = static_cast<int32_t>(w.end_x - w.start_x + 1);
  r.tpad = ToInt32(w.tpad, "Top padding of layer " + layer);
  r.lpad = ToInt32(w.lpad, "Left padding of layer " + layer);
  r.kh = static_cast<int32_t>(g.kh);
  r.kw = static_cast<int32_t>(g.kw);
  r.ys = n.strides.h;
  r.xs = n.strides.w;
  r.dil_h = n.dilations.h;
  r.dil_w = n.dilations.w;
  r.inStride = static_cast<int32_t>(g.stride);
  r.isub_off = isub_off;
  r.signed_input = n.input.type == ir::DataType::Int8;
  return r;
}

}  // namespace

template <typename Conv>
bool IsDepthwise(const Conv& n) {
  return n.groups > 1 && n.groups == n.outputChannels && n.weights.shape.shape.at(1) == 1;
}

template <typename Conv>
std::vector<TileMap> DecomposeConvolution(instructions::CachedCodeEmitter& emitter, const Conv& n,
                                          int acc_tile_height, int acc_tile_width,
                                          std::vector<Buffer<ACC>>& accs,
                                          const Buffer<instructions::DATA>& data_buf,
                                          const Tile& held,
                                          const Buffer<instructions::WEIGHT>& weight_buf,
                                          const Dependencies& deps, int zero_point, bool accumulate,
                                          bool is_small, int batch) {
  RUVO_CHECK_GE(acc_tile_height, 1) << "accumulator tile height";
  RUVO_CHECK_GE(acc_tile_width, 1) << "accumulator tile width";
  const auto& wdims = n.weights.shape.shape;
  const std::string& layer = n.output.id;
  const Geometry g{wdims.at(2),       wdims.at(3),           n.dilations.h,         n.dilations.w,
                   n.strides.h,       n.strides.w,           deps.itile.Height(),   deps.itile.Width(),
                   deps.pad_top,      deps.pad_left,         held.Width(),          ShiftInside(held, deps.itile, layer)};
  const int64_t oh = deps.otile.Height(), ow = deps.otile.Width();
  const bool depthwise = IsDepthwise(n);
  instructions::CodeEmitter<instructions::VirtualInstruction>& code = emitter.code();
  instructions::IdGen& ids = *code.id_gen();

  std::vector<TileMap> maps;
  size_t k = 0;
  for (int64_t y = 0; y < oh; y += acc_tile_height) {
    for (int64_t x = 0; x < ow; x += acc_tile_width) {
      const SubTile s{x, y, std::min(x + acc_tile_width - 1, ow - 1),
                      std::min(y + acc_tile_height - 1, oh - 1)};
      const Window w = WindowOf(n, g, s, layer);
      RequireExtent(w.start_x, w.start_y, w.end_x, w.end_y, layer, s);
      const int32_t isub_off =
          ToInt32(g.shift + w.start_y * g.stride + w.start_x, "Input window offset of layer " + layer);
      Buffer<ACC> acc = accs.at(k);
      bool adds = accumulate;

      const auto complete = [&](auto r, int32_t zp) {
        r.dest = ids.NewBuffer<ACC>();
        r.acc = acc;
        r.data_buf = data_buf;
        r.weight_buf = weight_buf;
        r.accumulate = adds;
        r.zero_point = zp;
        r.id = ids.NewInstrId();
        r.batch = batch;
        return r;
      };
      const auto fill = [&](const auto& r, int32_t zp) { return emitter.EmitCached(complete(r, zp)); };
      if (!depthwise && !adds && NeedsZeroStart(n, g, s, w)) {
        // Never taken from the cache: the taps add onto these zeros in place,
        // and an equal sub-tile of another tile has added onto the earlier ones.
        const instructions::Convolution zeros =
            complete(ZeroStart(s, g, isub_off, n.input.type == ir::DataType::Int8), 0);
        code.insertAt(zeros, code.end());
        acc = zeros.dest;
        adds = true;
      }
      if (depthwise) {
        accs[k] = fill(ConvolutionRecord<instructions::DWConvolution>(n, g, s, w, isub_off, layer), zero_point);
      } else {
        auto r = ConvolutionRecord<instructions::Convolution>(n, g, s, w, isub_off, layer);
        r.is_small = is_small;
        r.is_transposed = std::is_same_v<Conv, ir::QuantizedTransConv2d>;
        accs[k] = fill(r, zero_point);
      }

      TileMap m;
      m.instr_id = *std::prev(code.end());
      m.in_tile = Tile(static_cast<int32_t>(w.start_x), static_cast<int32_t>(w.start_y),
                       static_cast<int32_t>(w.end_x), static_cast<int32_t>(w.end_y));
      m.out_tile = Tile(static_cast<int32_t>(s.x), static_cast<int32_t>(s.y),
                        static_cast<int32_t>(s.x_end), static_cast<int32_t>(s.y_end));
      m.isub_off = isub_off;
      m.osub_off = static_cast<int32_t>(y * ow + x);
      m.first_row = static_cast<int32_t>(y);
      m.first_col = static_cast<int32_t>(x);
      maps.push_back(m);
      ++k;
    }
  }
  return maps;
}

#define RUVO_DECOMPOSE_CONVOLUTION(Conv)                                                         \
  template bool IsDepthwise<Conv>(const Conv&);                                                   \
  template std::vector<TileMap> DecomposeConvolution<Conv>(                                       \
      instructions::CachedCodeEmitter&, const Conv&, int, int, std::vector<Buffer<ACC>>&,         \
      const Buffer<instructions::DATA>&, const Tile&, const Buffer<instructions::WEIGHT>&,           \
      const Dependencies&,                                                                        \
      int, bool, bool, int);
RUVO_DECOMPOSE_CONVOLUTION(ir::QuantizedConv2d)
RUVO_DECOMPOSE_CONVOLUTION(ir::QuantizedTransConv2d)
#undef RUVO_DECOMPOSE_CONVOLUTION

}  // namespace ruvo::compile

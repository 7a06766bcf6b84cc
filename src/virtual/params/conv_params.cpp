/*
 * Rearranges a convolution's constant weights into the byte order the hardware loads and pairs
 * them with the input's zero point. Both public overloads run one template: it validates the
 * kernel, packs dilated depthwise rows where needed, picks the general or the small-channel
 * layout, then transposes square blocks for Vertical loading. These steps share one Kernel view,
 * redirected to the packed rows before a layout reads it, so the layouts have no dilation case.
 * Validation must come first because that view indexes without bounds checks.
 */
#include "virtual/params/conv_params.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "ir/internal_check.h"
#include "virtual/params/depthwise_dilation_params.h"
#include "virtual/params/layer_param_checks.h"
#include "virtual/params/small_channels_params.h"
#include "virtual/rewrite/constant_values.h"

namespace ruvo::compile {
namespace {

// Widest window of taps the depthwise unit reads in one piece.
constexpr int kDepthwiseWindow = 3;

// The weight tensor as the layouts see it: O, I, KH, KW and row-major values.
struct Kernel {
  int64_t out = 0;
  int64_t in = 0;
  int64_t height = 0;
  int64_t width = 0;
  const std::vector<int8_t>* values = nullptr;

  // Row-major index. With in 2, height 3 and width 3, k(1, 0, 2, 1) reads value ((1 * 2 + 0) * 3 +
  // 2) * 3 + 1 = 25.
  int8_t operator()(int64_t o, int64_t c, int64_t y, int64_t x) const {
    return (*values)[((o * in + c) * height + y) * width + x];
  }
};

void Refuse(const std::string& message) { throw std::invalid_argument(message); }

Kernel ReadKernel(const ir::Tensor& weights, const Relations& rel) {
  const auto& values = ConstantValues<ir::Int8VecConstant>(rel, weights);
  const auto& dims = weights.shape.shape;
  Kernel k{dims.at(0), dims.at(1), dims.at(2), dims.at(3), &values};
  for (const int32_t d : dims) {
    if (d < 1) Refuse("Weight tensor '" + weights.id + "' needs dimensions of at least 1");
  }
  int64_t count = 1;
  for (const int32_t d : dims) {
    count *= d;
    // Dimensions are at least 1 here, so the product cannot shrink; leaving early keeps count
    // above the value count and the comparison below still refuses.
    if (count > static_cast<int64_t>(values.size())) break;  // before the product can overflow
  }
  if (count != static_cast<int64_t>(values.size())) {
    Refuse("Weight tensor '" + weights.id + "' holds " + std::to_string(values.size()) +
           " values, not the product of its dimensions");
  }
  return k;
}

// Spreads each row's taps `dilation` apart and keeps only the pieces the
// depthwise unit reads: the zeros inside a piece stay, those between go.
std::vector<int8_t> PackDilatedRows(const Kernel& k, const DepthwiseConvDilationParameters& p,
                                    int dilation, const std::string& layer) {
  std::vector<int8_t> packed;
  packed.reserve(RecordBytes(k.out * k.height * p.packed_width, layer));
  for (int64_t o = 0; o < k.out; ++o) {
    for (int64_t y = 0; y < k.height; ++y) {
      for (const auto& [start, length] : p.pieces[y]) {
        for (int pos = start; pos < start + length; ++pos) {
          // Taps sit at multiples of the dilation: with dilation 2 and three taps, position 4
          // takes tap 2 and position 3 takes a zero.
          packed.push_back(pos % dilation == 0 ? k(o, 0, y, pos / dilation) : 0);
        }
      }
    }
  }
  return packed;
}

// Per (output block, input block, kernel point) one block whose row e holds
// the `inner` input lanes of output lane e.
std::vector<uint8_t> GeneralLayout(const Kernel& k, int64_t ch, int64_t input_blocks, int64_t inner) {
  // `inner` is ch for square blocks and 1 for depthwise. With ch 16, two input blocks and a 1x1
  // kernel, output 17 and input 3 land at byte 2 * 256 + 16 + 3 = 531.
  std::vector<uint8_t> g;
  g.reserve(k.values->size());
  for (int64_t i = 0; i < k.out / ch; ++i) {
    for (int64_t j = 0; j < input_blocks; ++j) {
      for (int64_t y = 0; y < k.height; ++y) {
        for (int64_t x = 0; x < k.width; ++x) {
          for (int64_t e = 0; e < ch; ++e) {
            for (int64_t l = 0; l < inner; ++l) {
              g.push_back(static_cast<uint8_t>(k(i * ch + e, j * ch + l, y, x)));
            }
          }
        }
      }
    }
  }
  return g;
}

// Per (output block, input block, sub-kernel) one block whose row e holds the
// first data_row_merge input lanes of output lane e for each of the
// sub-kernel's points in turn.
std::vector<uint8_t> SmallChannelLayout(const Kernel& k, const SmallChannelsParameters& s,
                                        int64_t ch, int64_t m) {
  // Zero-filled up front because the loops write only the lanes of existing points; a sub-kernel
  // with fewer points than a pass leaves the rest of its rows zero.
  std::vector<uint8_t> z(s.weight_size, 0);
  const int64_t input_blocks = k.in / ch, n = s.num_sub_kernels, block = ch * ch;
  for (int64_t i = 0; i < k.out / ch; ++i) {
    for (int64_t j = 0; j < input_blocks; ++j) {
      for (int64_t y = 0; y < k.height; ++y) {
        for (int64_t x = 0; x < k.width; ++x) {
          const int sub = s.kernel_map[y][x] - 1;
          const SmallChannelsParameters::SubKernel& u = s.sub_kernels.at(sub);
          // Row-major place of the point inside its sub-kernel: with top 0, left 2 and width 2,
          // point (1, 3) has rank 3. With m 4 its lanes then start at column 12 of each row.
          const int64_t rank = (y - u.top) * u.width + (x - u.left);
          RUVO_CHECK_LT(rank, s.points_per_pass) << "sub-kernel larger than a pass";
          const int64_t base = ((i * input_blocks + j) * n + sub) * block + rank * m;
          for (int64_t e = 0; e < ch; ++e) {
            for (int64_t l = 0; l < m; ++l) {
              z[base + e * ch + l] = static_cast<uint8_t>(k(i * ch + e, j * ch + l, y, x));
            }
          }
        }
      }
    }
  }
  return z;
}

template <typename Conv>
ConvParameters Compute(const Conv& n, const Relations& rel, const vyn::Arch& arch,
                       const SmallChannelSet& small_channel_nodes) {
  RequireParameterArch(arch);
  const std::string& layer = n.output.id;
  Kernel k = ReadKernel(n.weights, rel);
  RecordBytes(static_cast<int64_t>(k.values->size()), layer);
  if (n.dilations.h < 1 || n.dilations.w < 1) {
    Refuse("Convolution '" + layer + "' needs dilations of at least 1");
  }
  const int64_t ch = arch.channels;
  // A grouped layer with several outputs per group fails this test and takes the non-depthwise
  // path, where its input channels must fill whole blocks too.
  const bool depthwise = n.groups > 1 && n.groups == n.outputChannels && k.in == 1;
  // Whole lane blocks only: a partial block would leave its weights out and
  // give later layers' offsets to this one's loads.
  if (k.out % ch != 0) {
    Refuse("Convolution '" + layer + "' has " + std::to_string(k.out) +
           " output channels, not a multiple of Arch channels");
  }
  if (!depthwise && k.in % ch != 0) {
    Refuse("Convolution '" + layer + "' has " + std::to_string(k.in) +
           " input channels, not a multiple of Arch channels");
  }
  // Declared at this scope because k.values may point into it until the layout below has been
  // built.
  std::vector<int8_t> packed;
  if (depthwise && n.dilations.h > 1 && n.dilations.w > 1) {
    const DepthwiseConvDilationParameters p(static_cast<int>(k.height), static_cast<int>(k.width),
                                            n.dilations.w, kDepthwiseWindow);
    packed = PackDilatedRows(k, p, n.dilations.w, layer);
    // From here each packed position counts as a kernel point. The Kernel index strides by width,
    // so this must match the bytes PackDilatedRows wrote per row.
    k.width = p.packed_width;
    k.values = &packed;
  }
  // Depthwise blocks are single runs of ch bytes, not square, so they have nothing to transpose.
  const bool transpose = !depthwise && arch.weight_loading_direction == vyn::Arch::Vertical;
  const int64_t input_blocks = depthwise ? 1 : k.in / ch;

  std::vector<uint8_t> bytes;
  if (small_channel_nodes.count(n.input.id) != 0) {
    const SmallChannelsParameters s(static_cast<int>(k.height), static_cast<int>(k.width), 0,
                                    static_cast<int>(k.in), static_cast<int>(k.out), arch);
    bytes = SmallChannelLayout(k, s, ch, arch.data_row_merge);
    if (transpose) {
      // One block per sub-kernel replaces one per kernel point, hence 1 and num_sub_kernels in
      // place of height and width.
      TransposeIOLowChannels(bytes, static_cast<int>(k.in / ch), static_cast<int>(k.out / ch), 1,
                             s.num_sub_kernels, static_cast<int>(ch));
    }
  } else {
    bytes = GeneralLayout(k, ch, input_blocks, depthwise ? 1 : ch);
    if (transpose) {
      TransposeIOLowChannels(bytes, static_cast<int>(k.in / ch), static_cast<int>(k.out / ch),
                             static_cast<int>(k.height), static_cast<int>(k.width),
                             static_cast<int>(ch));
    }
  }

  ConvParameters params;
  params.data = std::move(bytes);
  params.input_zero_point = FirstConstantValue<ir::Int32VecConstant>(rel, n.input_zero_point);
  return params;
}

}  // namespace

ConvParameters ComputeConvParameters(const ir::QuantizedConv2d& n, const Relations& rel,
                                     const vyn::Arch& arch, const CCfg&,
                                     const SmallChannelSet& small_channel_nodes) {
  return Compute(n, rel, arch, small_channel_nodes);
}

ConvParameters ComputeConvParameters(const ir::QuantizedTransConv2d& n, const Relations& rel,
                                     const vyn::Arch& arch, const CCfg&,
                                     const SmallChannelSet& small_channel_nodes) {
  return Compute(n, rel, arch, small_channel_nodes);
}

template <typename Byte>
void TransposeIOLowChannels(std::vector<Byte>& bytes, int a, int b, int c, int d, int n) {
  if (n <= 0) return;
  const int64_t blocks = int64_t{a} * b * c * d;
  const int64_t block = int64_t{n} * n;
  RUVO_CHECK_LE(blocks * block, static_cast<int64_t>(bytes.size()))
      << "transposed blocks past the end";
  for (int64_t q = 0; q < blocks; ++q) {
    Byte* m = bytes.data() + q * block;
    for (int64_t j = 0; j < n; ++j) {
      // Visiting only pairs above the diagonal swaps each once; a full sweep would undo itself.
      // With n 2, bytes 1 2 3 4 become 1 3 2 4.
      for (int64_t k = j + 1; k < n; ++k) std::swap(m[j * n + k], m[k * n + j]);
    }
  }
}

// The template body is defined here and not in the header, so other files can link only against
// these element types.
template void TransposeIOLowChannels(std::vector<int8_t>&, int, int, int, int, int);
template void TransposeIOLowChannels(std::vector<uint8_t>&, int, int, int, int, int);

}  // namespace ruvo::compile

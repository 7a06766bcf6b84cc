#include "virtual/pad_weights.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

namespace ruvo::compile {
namespace {

constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

struct Layout {
  int64_t out = 0;         // O
  int64_t in = 0;          // I
  int64_t kernel = 0;      // K = KH x KW
  int64_t out_padded = 0;  // O_pad
  int64_t row = 0;         // J, the padded input channels of one output row
};

int32_t NonNegative(int32_t d) {
  if (d < 0) throw std::invalid_argument("Negative weight dimension " + std::to_string(d));
  return d;
}

Layout LayoutOf(const WeightPadding& p) {
  Layout l;
  l.out = NonNegative(p.dims.at(0));
  l.in = NonNegative(p.dims.at(1));
  l.kernel = int64_t{NonNegative(p.dims.at(2))} * NonNegative(p.dims.at(3));
  l.out_padded = PadTo(static_cast<int32_t>(l.out), p.channels);
  if (p.depthwise) {
    l.row = l.in;
  } else if (p.grouped && l.out < p.input_channels) {
    l.row = PadTo(p.input_channels, p.channels);
  } else {
    for (const int32_t s : p.segments) l.row += PadTo(s, p.channels);
    if (l.row > kMaxElements) throw std::invalid_argument("Padded input channels exceed 32 bits");
  }
  return l;
}

// Copies count values; every copy stays inside the source and the result.
template <typename T>
void CopyChecked(const std::vector<T>& src, int64_t from, std::vector<T>& dst, int64_t to, int64_t count) {
  if (from < 0 || to < 0 || count < 0 || from + count > static_cast<int64_t>(src.size()) ||
      to + count > static_cast<int64_t>(dst.size())) {
    throw std::out_of_range("Weight padding of " + std::to_string(count) + " values from " +
                            std::to_string(from) + " to " + std::to_string(to) + " leaves the weights");
  }
  std::copy_n(src.begin() + from, count, dst.begin() + to);
}

// Output channel after output channel, each segment followed by its zero fill.
template <typename T>
void FillPlain(const std::vector<T>& values, const WeightPadding& p, const Layout& l, std::vector<T>& result) {
  const std::vector<int32_t> segments =
      p.depthwise ? std::vector<int32_t>{static_cast<int32_t>(l.in)} : p.segments;
  int64_t src = 0;
  for (int64_t o = 0; o < l.out; ++o) {
    int64_t dst = o * l.row * l.kernel;
    for (const int32_t s : segments) {
      CopyChecked(values, src, result, dst, l.kernel * s);
      src += l.kernel * s;
      dst += l.kernel * (p.depthwise ? s : PadTo(s, p.channels));
    }
  }
}

// Each group of I inputs and I outputs takes the next I lanes of a c-wide
// block; a group that does not fit opens the next block.
template <typename T>
void FillGroupsOfEqualWidth(const std::vector<T>& values, const WeightPadding& p, const Layout& l,
                            std::vector<T>& result) {
  const int64_t stair = p.channels / l.in;
  if (stair == 0) {
    throw std::invalid_argument("Grouped convolution with " + std::to_string(l.in) +
                                " inputs per group exceeds " + std::to_string(p.channels) + " channels");
  }
  for (int64_t o = 0; o < l.out; ++o) {
    const int64_t offset = (o / l.in) % stair * l.in;
    if (offset + l.in > l.row) throw std::out_of_range("Weight group leaves its padded row");
    CopyChecked(values, o * l.in * l.kernel, result, (o * l.row + offset) * l.kernel, l.in * l.kernel);
  }
}

template <typename T>
void FillGroupBlocks(const std::vector<T>& values, const WeightPadding& p, const Layout& l, std::vector<T>& result) {
  const int64_t base = p.channels;
  const int64_t groups = p.groups;
  // Outputs fewer than the lanes: a group keeps its own O / g rows (O_pad / g
  // would put the rows of several groups on the first group's inputs), and
  // the groups need not fill the last block.
  const bool padded = l.out != l.out_padded && l.out % groups == 0;
  const int64_t group_size = (padded ? l.out : l.out_padded) / groups;
  CHECK_GT(group_size, 0) << "Groups without output channels are not supported";
  CHECK_LE(group_size, base) << "Groups with group size bigger than channels are not supported";
  CHECK_EQ(base % group_size, 0) << "Channels are not a multiple of group size";
  const int64_t stair_size = base / group_size;
  if (!padded) {
    CHECK_EQ(groups % stair_size, 0) << "Group conv with incomplete mapping to the channels are not supported";
  }
  if (l.row == 0) throw std::out_of_range("Grouped weights without input channels");
  const int64_t blocks = (groups + stair_size - 1) / stair_size;
  // Source rows run out at O: the padding rows up to O_pad stay zero.
  int64_t row = 0;
  for (int64_t b = 0; b < blocks; ++b) {
    for (int64_t s = 0; s < stair_size && row < l.out; ++s) {
      const int64_t offset = (b * stair_size * l.in) % l.row + s * l.in;
      if (offset + l.in > l.row) throw std::out_of_range("Weight group leaves its padded row");
      for (int64_t r = 0; r < group_size && row < l.out; ++r, ++row) {
        CopyChecked(values, row * l.in * l.kernel, result, (row * l.row + offset) * l.kernel, l.in * l.kernel);
      }
    }
  }
}

}  // namespace

int32_t PadTo(int32_t x, int32_t m) {
  if (m < 1) throw std::invalid_argument("Channel multiple below 1: " + std::to_string(m));
  if (x < 0) throw std::invalid_argument("Negative channel count " + std::to_string(x));
  const int64_t padded = int64_t{m} * ((int64_t{x} + m - 1) / m);
  if (padded > kMaxElements) throw std::invalid_argument("Padded channel count exceeds 32 bits");
  return static_cast<int32_t>(padded);
}

std::vector<int32_t> PaddedWeightDims(const WeightPadding& p) {
  const Layout l = LayoutOf(p);
  return {static_cast<int32_t>(l.out_padded), static_cast<int32_t>(l.row), p.dims.at(2), p.dims.at(3)};
}

template <typename T>
std::vector<T> PadWeights(const std::vector<T>& values, const WeightPadding& p) {
  const Layout l = LayoutOf(p);
  if (l.out_padded == l.out && l.row == l.in) return values;
  const int64_t count = l.out_padded * l.row * l.kernel;
  if (count > kMaxElements) throw std::length_error("Padded weights exceed 32 bits of elements");
  std::vector<T> result(static_cast<size_t>(count), T{0});
  if (!p.grouped || p.depthwise) {
    FillPlain(values, p, l, result);
  } else if (l.in > 0) {  // groups without inputs place nothing
    if (l.in * p.groups == l.out) {
      FillGroupsOfEqualWidth(values, p, l, result);
    } else {
      FillGroupBlocks(values, p, l, result);
    }
  }
  return result;
}

template std::vector<int8_t> PadWeights(const std::vector<int8_t>& values, const WeightPadding& p);

}  // namespace ruvo::compile

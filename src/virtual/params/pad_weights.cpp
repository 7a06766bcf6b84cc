/*
 * Computes the padded shape of a weight tensor once, in LayoutOf, and uses it both for the
 * reported dims and for placing the values, so the two agree. PadWeights starts from an all-zero
 * result and copies only source runs into it; whatever no run reaches is the padding. Plain and
 * depthwise weights are copied segment by segment, other grouped weights row by row at an offset
 * that depends on the group. The kernel is the innermost part of the layout, so each offset
 * counted in channels is scaled by its size.
 */
#include "virtual/params/pad_weights.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace ruvo::compile {
namespace {

constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

// The fields are 64-bit so that offsets and element counts multiplied from them are not formed in
// int.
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
  // Depthwise rows keep their input width and only the output count grows: dims [10, 1, 3, 3] with
  // c = 8 become [16, 1, 3, 3].
  if (p.depthwise) {
    l.row = l.in;
  } else if (p.grouped && l.out < p.input_channels) {
    l.row = PadTo(p.input_channels, p.channels);
  } else {
    // Each segment is padded on its own, so every concatenated input starts on a lane boundary.
    // Segments 3 and 5 with c = 4 give 4 + 8 = 12, not PadTo(8, 4) = 8.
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

// Row o takes the I inputs of its group at their place in the input block
// (or run of blocks) that its output block reads.
template <typename T>
void FillGroups(const std::vector<T>& values, const WeightPadding& p, const Layout& l, std::vector<T>& result) {
  if (!GroupsFitBlocks(static_cast<int32_t>(l.out), p.input_channels, p.groups, p.channels)) {
    throw std::invalid_argument("Grouped convolution of " + std::to_string(p.groups) + " groups from " +
                                std::to_string(p.input_channels) + " to " + std::to_string(l.out) +
                                " channels has groups across " + std::to_string(p.channels) + "-channel blocks");
  }
  const int64_t group_outputs = l.out / p.groups;
  for (int64_t o = 0; o < l.out; ++o) {
    const int64_t offset = o / group_outputs * l.in % l.row;
    CopyChecked(values, o * l.in * l.kernel, result, (o * l.row + offset) * l.kernel, l.in * l.kernel);
  }
}

}  // namespace

bool GroupsFitBlocks(int32_t out, int32_t in, int32_t groups, int32_t channels) {
  if (groups < 1 || channels < 1 || out < 1 || in < 1 || out % groups != 0 || in % groups != 0) return false;
  const int64_t out_blocks = PadTo(out, channels) / channels, in_blocks = PadTo(in, channels) / channels;
  // The weight rows are as wide as the input when there are fewer outputs
  // than inputs, else one block; the reads must match that width.
  const bool run_of_blocks = out_blocks < in_blocks;
  // LayoutOf makes rows as wide as the whole input when out < in. From 16 to 10 channels with c =
  // 8 both sides have two blocks, yet the row would span two blocks where one is read, so this is
  // refused.
  if (run_of_blocks != (out < in && in_blocks > 1)) return false;
  if (run_of_blocks ? in_blocks % out_blocks != 0 : out_blocks % in_blocks != 0) return false;
  const int64_t group_out = out / groups, group_in = in / groups;
  for (int64_t g = 0; g < groups; ++g) {
    // Visits each output block that holds an output of group g, since a group may straddle blocks.
    // With 12 channels in and out, 2 groups and c = 8, group 1 has outputs 6 to 11 in blocks 0 and
    // 1, but block 0 reads only inputs 0 to 7, so the answer is false.
    for (int64_t b = g * group_out / channels; b <= ((g + 1) * group_out - 1) / channels; ++b) {
      const int64_t width = run_of_blocks ? in_blocks / out_blocks * channels : channels;
      const int64_t first = run_of_blocks ? b * width : b / (out_blocks / in_blocks) * channels;
      if (g * group_in < first || (g + 1) * group_in > first + width) return false;
    }
  }
  return true;
}

int32_t PadTo(int32_t x, int32_t m) {
  if (m < 1) throw std::invalid_argument("Channel multiple below 1: " + std::to_string(m));
  if (x < 0) throw std::invalid_argument("Negative channel count " + std::to_string(x));
  // Rounds up in 64 bits because x + m - 1 can pass the int range: PadTo(10, 8) is 17 / 8 * 8 =
  // 16.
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
  // Depthwise is tested here as well because such weights may also be marked grouped, and they
  // need no block placement.
  if (!p.grouped || p.depthwise) {
    FillPlain(values, p, l, result);
  } else if (l.in > 0) {  // groups without inputs place nothing
    FillGroups(values, p, l, result);
  }
  return result;
}

// The template body is in this source file, so every element type used elsewhere needs an
// instantiation here.
template std::vector<int8_t> PadWeights(const std::vector<int8_t>& values, const WeightPadding& p);

}  // namespace ruvo::compile

#pragma once
// Re-lays out convolution weights [O, I, KH, KW] for channel counts raised to
// multiples of the accelerator's lane count c: zero kernels for the new output
// channels, zero kernels after every input segment, and grouped convolutions
// spread over c-wide blocks of input channels.

#include <cstdint>
#include <vector>

namespace ruvo::compile {

// The smallest multiple of m not below x (0 for 0). Throws
// std::invalid_argument for m below 1, a negative x or a result beyond 32 bits.
int32_t PadTo(int32_t x, int32_t m);

// What a weight tensor looks like to the layout: its dims, the input-channel
// counts that make up the convolution's input (one per concatenated input, or
// just I), and the kind of convolution.
struct WeightPadding {
  std::vector<int32_t> dims;      // O, I, KH, KW
  std::vector<int32_t> segments;  // input-channel counts, in order
  int32_t channels = 1;           // c
  bool grouped = false;           // groups above 1
  bool depthwise = false;
  int32_t groups = 1;
  int32_t input_channels = 0;  // N, the convolution's input channel count
};

// Whether a grouped convolution from `in` to `out` channels fits the block
// mapping of grouped layers: output block b reads one c-wide input block
// (block b / (output blocks / input blocks)), or with fewer output than input
// blocks its own run of input blocks; each group's inputs must lie inside
// what its output blocks read. False for groups that divide neither count.
bool GroupsFitBlocks(int32_t out, int32_t in, int32_t groups, int32_t channels);

// The padded dims [O_pad, J, KH, KW]. Throws std::out_of_range for fewer than
// four dims and std::invalid_argument for a negative one.
std::vector<int32_t> PaddedWeightDims(const WeightPadding& p);

// The padded values, row-major over PaddedWeightDims. Every group is copied;
// a layout that would read past the source or write past a row throws
// std::out_of_range, a result beyond 32 bits of elements std::length_error,
// a grouped layout whose groups do not fit the blocks (GroupsFitBlocks)
// std::invalid_argument.
template <typename T>
std::vector<T> PadWeights(const std::vector<T>& values, const WeightPadding& p);

}  // namespace ruvo::compile

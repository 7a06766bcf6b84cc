#pragma once
// The convolution unit's multiply-accumulate over a whole tile: for every
// output position, the input lanes of each of its kernel points times that
// point's weight matrix, summed into 32-bit wrapping sums. Input lanes go in
// pairs, so 16-bit values multiply two at a time into 32 bits.

#include <cstdint>

#include "arithmetic/kernel_isa.h"

namespace ruvo::sim::detail {

using execute::interpreter::KernelIsa;

// The packed weight of lane pair (c, c + 1), c even, and output lane n:
// w(c, n) in the low half, w(c + 1, n) in the high half.
inline uint32_t WeightPair(int8_t low, int8_t high) {
  return static_cast<uint16_t>(int16_t{low}) | uint32_t{static_cast<uint16_t>(int16_t{high})} << 16;
}

// For p below `outputs`, with half = lanes / 2:
//   sums[p * lanes + n] += sum over k below taps, c below lanes of
//                          tile[offsets[p * taps + k] + c] * w(k, c, n)
// modulo 2^32, where weights[(k * half + c / 2) * lanes + n] holds the pair
// of c. `lanes` is even; every set gives the same sums, and the vector sets
// take lanes that are a multiple of 8 (the others run plain).
void AddLanePairProducts(KernelIsa isa, const int16_t* tile, const int32_t* offsets, int64_t outputs,
                         int64_t taps, const uint32_t* weights, int64_t lanes, uint32_t* sums);

// The sums into the accumulator lanes: for p below outputs and n below
// channels (at most lanes), lane n's word p becomes sums[p * lanes + n] plus,
// unless overwrite, what it held, modulo 2^32; to[n] points at lane n's word
// 0. The vector sets move blocks of eight positions by eight lanes through a
// transpose; every set leaves the same words.
void AddSumsToLanes(KernelIsa isa, const uint32_t* sums, int64_t outputs, int64_t lanes, int64_t channels,
                    int32_t* const* to, bool overwrite);

// The fastest set this CPU has.
KernelIsa FastestKernelIsa();

}  // namespace ruvo::sim::detail

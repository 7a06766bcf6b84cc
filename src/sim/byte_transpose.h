#pragma once
// The transpose of an 8 x 8 byte block held in eight 64-bit words, which
// moves bytes between the lane-major memories and the pixel-major images
// and tiles eight lanes at a time.

#include <cstdint>

namespace ruvo::sim::detail {

// Byte c of words[r] is element (r, c); afterwards it is element (c, r).
// Swaps bytes, then byte pairs, then byte quadruples across the diagonal.
inline void Transpose8x8(uint64_t* words) {
  constexpr uint64_t kMasks[] = {0x00FF00FF00FF00FFull, 0x0000FFFF0000FFFFull, 0x00000000FFFFFFFFull};
  for (int level = 0; level < 3; ++level) {
    const int distance = 1 << level, shift = 8 << level;
    for (int r = 0; r < 8; ++r) {
      if (r & distance) continue;
      const uint64_t t = ((words[r] >> shift) ^ words[r + distance]) & kMasks[level];
      words[r + distance] ^= t;
      words[r] ^= t << shift;
    }
  }
}

}  // namespace ruvo::sim::detail

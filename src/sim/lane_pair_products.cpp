/*
 * Computes sums of products between 16-bit inputs and packed weight pairs for a table of outputs
 * by lanes, then spreads that table over one array per lane. AddLanePairProducts chooses a vector
 * kernel from the instruction set and the lane count, or the plain loop; Blocks walks the table in
 * kernel-sized pieces. They add to what sums already holds, so the caller sets its start values.
 * AddSumsToLanes then reads the same table, one row of lanes per output, and adds to or overwrites
 * the lane arrays. All arithmetic wraps at 32 bits.
 */
#include "sim/lane_pair_products.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ruvo::sim::detail {

namespace {

// Sign-extends, then goes unsigned so that products and sums wrap without undefined behaviour: -2
// becomes FFFFFFFE, and times 3 gives FFFFFFFA, the bits of -6.
uint32_t Wide(int16_t v) { return static_cast<uint32_t>(int32_t{v}); }

// The scalar form, with no demand that lanes fill a vector. Weights are ordered by tap, then input
// pair, then output lane: with 8 lanes there are 4 pairs, so tap 1 starts at word 32.
void Plain(const int16_t* tile, const int32_t* offsets, int64_t outputs, int64_t taps,
           const uint32_t* weights, int64_t lanes, uint32_t* sums) {
  const int64_t half = lanes / 2;
  for (int64_t p = 0; p < outputs; ++p) {
    uint32_t* sum = sums + p * lanes;
    for (int64_t k = 0; k < taps; ++k) {
      // Each output has its own row of taps offsets, which say where in tile the inputs of each
      // tap begin.
      const int16_t* x = tile + offsets[p * taps + k];
      const uint32_t* w = weights + k * half * lanes;
      for (int64_t c = 0; c < half; ++c, w += lanes) {
        const uint32_t x0 = Wide(x[2 * c]), x1 = Wide(x[2 * c + 1]);
        for (int64_t n = 0; n < lanes; ++n) {
          // The low half of a weight word belongs to the even input, the high half to the odd one.
          // Inputs 5 and 7 with the word 0002FFFF add 5 * -1 + 7 * 2 = 9.
          sum[n] += x0 * Wide(static_cast<int16_t>(w[n])) + x1 * Wide(static_cast<int16_t>(w[n] >> 16));
        }
      }
    }
  }
}

#if defined(__x86_64__)

// memcpy reads two inputs as one word without breaking alignment or aliasing rules. On this
// little-endian platform x[0] lands in the low half, where its weight is too.
int32_t InputPair(const int16_t* x) {
  int32_t pair;
  std::memcpy(&pair, x, sizeof pair);
  return pair;
}

// B outputs from p0 times G vectors of 8 output lanes from n0. madd
// multiplies 16-bit pairs and adds each pair's products into 32 bits; the
// products of bytes and weights never reach its one wrapping case.
template <int G, int B>
__attribute__((target("avx2"))) void Avx2Block(const int16_t* tile, const int32_t* offsets, int64_t p0,
                                               int64_t taps, const uint32_t* weights, int64_t lanes,
                                               int64_t n0, uint32_t* sums) {
  // The running sums stay in local vectors over all taps and are written back once at the end.
  __m256i acc[B][G];
  for (int b = 0; b < B; ++b) {
    for (int g = 0; g < G; ++g) {
      acc[b][g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + (p0 + b) * lanes + n0 + 8 * g));
    }
  }
  const int64_t half = lanes / 2;
  for (int64_t k = 0; k < taps; ++k) {
    const int16_t* x[B];
    for (int b = 0; b < B; ++b) x[b] = tile + offsets[(p0 + b) * taps + k];
    const uint32_t* w = weights + k * half * lanes + n0;
    for (int64_t c = 0; c < half; ++c, w += lanes) {
      __m256i wv[G];
      for (int g = 0; g < G; ++g) wv[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8 * g));
      for (int b = 0; b < B; ++b) {
        // One input pair is repeated in all 8 elements, so each output lane multiplies it by its
        // own weight pair.
        const __m256i xv = _mm256_set1_epi32(InputPair(x[b] + 2 * c));
        for (int g = 0; g < G; ++g) acc[b][g] = _mm256_add_epi32(acc[b][g], _mm256_madd_epi16(xv, wv[g]));
      }
    }
  }
  for (int b = 0; b < B; ++b) {
    for (int g = 0; g < G; ++g) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + (p0 + b) * lanes + n0 + 8 * g), acc[b][g]);
    }
  }
}

// Same scheme as Avx2Block with 16 lanes to a vector, so one call covers 16 * G lanes from n0.
template <int G, int B>
__attribute__((target("avx512f,avx512bw"))) void Avx512Block(const int16_t* tile, const int32_t* offsets,
                                                             int64_t p0, int64_t taps, const uint32_t* weights,
                                                             int64_t lanes, int64_t n0, uint32_t* sums) {
  __m512i acc[B][G];
  for (int b = 0; b < B; ++b) {
    for (int g = 0; g < G; ++g) acc[b][g] = _mm512_loadu_si512(sums + (p0 + b) * lanes + n0 + 16 * g);
  }
  const int64_t half = lanes / 2;
  for (int64_t k = 0; k < taps; ++k) {
    const int16_t* x[B];
    for (int b = 0; b < B; ++b) x[b] = tile + offsets[(p0 + b) * taps + k];
    const uint32_t* w = weights + k * half * lanes + n0;
    for (int64_t c = 0; c < half; ++c, w += lanes) {
      __m512i wv[G];
      for (int g = 0; g < G; ++g) wv[g] = _mm512_loadu_si512(w + 16 * g);
      for (int b = 0; b < B; ++b) {
        const __m512i xv = _mm512_set1_epi32(InputPair(x[b] + 2 * c));
        for (int g = 0; g < G; ++g) acc[b][g] = _mm512_add_epi32(acc[b][g], _mm512_madd_epi16(xv, wv[g]));
      }
    }
  }
  for (int b = 0; b < B; ++b) {
    for (int g = 0; g < G; ++g) _mm512_storeu_si512(sums + (p0 + b) * lanes + n0 + 16 * g, acc[b][g]);
  }
}

using BlockFn = void (*)(const int16_t*, const int32_t*, int64_t, int64_t, const uint32_t*, int64_t, int64_t,
                         uint32_t*);

// Full blocks of B outputs, then the rest one by one, for every run of
// `width` output lanes.
template <int B>
void Blocks(BlockFn full, BlockFn single, int64_t width, const int16_t* tile, const int32_t* offsets,
            int64_t outputs, int64_t taps, const uint32_t* weights, int64_t lanes, uint32_t* sums) {
  // lanes must be a multiple of width, or the last run would go past the row; AddLanePairProducts
  // checks this before choosing a kernel. With B = 4, 10 outputs become full blocks at 0 and 4,
  // then singles at 8 and 9.
  for (int64_t n0 = 0; n0 < lanes; n0 += width) {
    int64_t p = 0;
    for (; p + B <= outputs; p += B) full(tile, offsets, p, taps, weights, lanes, n0, sums);
    for (; p < outputs; ++p) single(tile, offsets, p, taps, weights, lanes, n0, sums);
  }
}

#endif

// Positions [p0, p1) of lanes [n0, n1), sixteen positions at a time so that
// their sums stay in the cache while every lane reads them.
void SumsToLanesPlain(const uint32_t* sums, int64_t p0, int64_t p1, int64_t lanes, int64_t n0, int64_t n1,
                      int32_t* const* to, bool overwrite) {
  constexpr int64_t kBlock = 16;
  for (int64_t b = p0; b < p1; b += kBlock) {
    const int64_t b_end = std::min(p1, b + kBlock);
    for (int64_t n = n0; n < n1; ++n) {
      int32_t* lane = to[n];
      for (int64_t p = b; p < b_end; ++p) {
        // When overwriting, the old value is not read, so the lane may be uninitialised.
        const uint32_t before = overwrite ? 0 : static_cast<uint32_t>(lane[p]);
        lane[p] = static_cast<int32_t>(before + sums[p * lanes + n]);
      }
    }
  }
}

#if defined(__x86_64__)

// Rows r[k] (position k, element j lane j) into columns (r[j] lane j, element
// k position k).
__attribute__((target("avx2"))) inline void TransposeLanes8x8(__m256i* r) {
  // Three rounds of interleaving: 32-bit elements of neighbouring rows, then 64-bit pairs, then
  // 128-bit halves. After the second, u[0] holds element 0 of rows 0 to 3 and, in its upper half,
  // element 4 of the same rows; u[4] holds those of rows 4 to 7. Joining the lower halves gives
  // lane 0, the upper ones lane 4.
  __m256i t[8], u[8];
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_epi32(r[k], r[k + 1]);
    t[k + 1] = _mm256_unpackhi_epi32(r[k], r[k + 1]);
  }
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_unpacklo_epi64(t[k], t[k + 2]);
    u[k + 1] = _mm256_unpackhi_epi64(t[k], t[k + 2]);
    u[k + 2] = _mm256_unpacklo_epi64(t[k + 1], t[k + 3]);
    u[k + 3] = _mm256_unpackhi_epi64(t[k + 1], t[k + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    r[j] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x20);
    r[j + 4] = _mm256_permute2x128_si256(u[j], u[j + 4], 0x31);
  }
}

__attribute__((target("avx2"))) void SumsToLanesAvx2(const uint32_t* sums, int64_t outputs, int64_t lanes,
                                                     int64_t channels, int32_t* const* to, bool overwrite) {
  // The 8x8 blocks cover the rounded-down part, and two plain calls cover the rest without
  // overlap, which matters when adding. For 20 outputs and 12 channels, the blocks take positions
  // 0-15 of lanes 0-7, the first call lanes 8-11 of those positions, the second positions 16-19 of
  // all 12 lanes.
  const int64_t full_p = outputs / 8 * 8, full_n = channels / 8 * 8;
  for (int64_t p0 = 0; p0 < full_p; p0 += 8) {
    for (int64_t n0 = 0; n0 < full_n; n0 += 8) {
      __m256i r[8];
      for (int k = 0; k < 8; ++k) {
        r[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + (p0 + k) * lanes + n0));
      }
      TransposeLanes8x8(r);
      for (int j = 0; j < 8; ++j) {
        auto* at = reinterpret_cast<__m256i*>(to[n0 + j] + p0);
        _mm256_storeu_si256(at, overwrite ? r[j] : _mm256_add_epi32(_mm256_loadu_si256(at), r[j]));
      }
    }
  }
  SumsToLanesPlain(sums, 0, full_p, lanes, full_n, channels, to, overwrite);
  SumsToLanesPlain(sums, full_p, outputs, lanes, 0, channels, to, overwrite);
}

#endif

}  // namespace

// lanes is the row stride of sums and channels the number of rows' leading entries used, so
// channels must not exceed lanes. to needs one pointer per channel, each with room for outputs
// values.
void AddSumsToLanes(KernelIsa isa, const uint32_t* sums, int64_t outputs, int64_t lanes, int64_t channels,
                    int32_t* const* to, bool overwrite) {
#if defined(__x86_64__)
  if (isa != KernelIsa::kPlain) return SumsToLanesAvx2(sums, outputs, lanes, channels, to, overwrite);
#endif
  SumsToLanesPlain(sums, 0, outputs, lanes, 0, channels, to, overwrite);
}

void AddLanePairProducts(KernelIsa isa, const int16_t* tile, const int32_t* offsets, int64_t outputs,
                         int64_t taps, const uint32_t* weights, int64_t lanes, uint32_t* sums) {
#if defined(__x86_64__)
  const auto args = [&](auto full, auto single, int64_t width) {
    Blocks<4>(full, single, width, tile, offsets, outputs, taps, weights, lanes, sums);
  };
  // Widest fit first: 64 lanes use four vectors at once, 96 fall to the 32-lane kernel. With
  // AVX-512 chosen, 24 lanes still end up in the 8-lane AVX2 kernel, and 12 in the plain loop.
  if (isa == KernelIsa::kAvx512 && lanes % 64 == 0) return args(Avx512Block<4, 4>, Avx512Block<4, 1>, 64);
  if (isa == KernelIsa::kAvx512 && lanes % 32 == 0) return args(Avx512Block<2, 4>, Avx512Block<2, 1>, 32);
  if (isa == KernelIsa::kAvx512 && lanes % 16 == 0) return args(Avx512Block<1, 4>, Avx512Block<1, 1>, 16);
  if (isa != KernelIsa::kPlain && lanes % 16 == 0) return args(Avx2Block<2, 4>, Avx2Block<2, 1>, 16);
  if (isa != KernelIsa::kPlain && lanes % 8 == 0) return args(Avx2Block<1, 4>, Avx2Block<1, 1>, 8);
#endif
  Plain(tile, offsets, outputs, taps, weights, lanes, sums);
}

KernelIsa FastestKernelIsa() {
  // Worked out once, on the first call. Taking the last entry relies on the list being non-empty
  // and ordered from slowest to fastest.
  static const KernelIsa fastest = execute::interpreter::AvailableKernelIsas().back();
  return fastest;
}

}  // namespace ruvo::sim::detail

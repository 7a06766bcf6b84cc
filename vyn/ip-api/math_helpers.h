#pragma once
// Integer helpers that size bit fields and align buffers.

#include <cstdint>

namespace ruvo::vyn {

// Bit length of x - 1 (wrapping): the smallest k with 2^k >= x for x >= 1;
// 0 for 0 and 1, 64 for negative x (63 for the smallest value).
int32_t Log2Ceil(int64_t x);

// Log2Ceil, but at least 1: the width of a field that needs a bit.
int32_t Log2Up(int64_t x);

// Floor of log2 for x >= 1; -1 for 0, 63 for negative x.
int32_t Log2Floor(int64_t x);

// The next multiple of m that is not below x. Throws std::invalid_argument
// when m < 1 or when the result does not fit in 64 bits.
int64_t RoundUpTo(int64_t x, int64_t m);

}  // namespace ruvo::vyn

#pragma once
// External addresses and sizes come from model shapes and offsets: they are
// worked out in 64 bits and refused, naming what they address, when a step
// overflows or the result leaves the int32 fields of the instructions.

#include <cstdint>
#include <string>

namespace ruvo::compile {

// a * b + c; throws std::logic_error "<what> leaves the 32-bit address range"
// when a step overflows 64 bits.
int64_t MulAdd(int64_t a, int64_t b, int64_t c, const std::string& what);

// value as int32; throws the same std::logic_error when it does not fit.
int32_t ToInt32(int64_t value, const std::string& what);

// Bytes of an element offset at `bits` per element: offset * bits / 8,
// truncated toward zero, as int32; throws as ToInt32.
int32_t ByteAddress(int64_t element_offset, int32_t bits, const std::string& what);

}  // namespace ruvo::compile

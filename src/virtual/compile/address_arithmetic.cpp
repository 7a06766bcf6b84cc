/*
 * Works out addresses in 64 bits and narrows them last; an overflowing step and a result outside
 * int32 end in the same logic_error, opened by the caller's text.
 */
#include "virtual/compile/address_arithmetic.h"

#include <limits>
#include <stdexcept>

namespace ruvo::compile {
namespace {

[[noreturn]] void Refuse(const std::string& what) {
  throw std::logic_error(what + " leaves the 32-bit address range");
}

}  // namespace

int64_t MulAdd(int64_t a, int64_t b, int64_t c, const std::string& what) {
  int64_t product = 0;
  int64_t sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    Refuse(what);
  }
  return sum;
}

int32_t ToInt32(int64_t value, const std::string& what) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    Refuse(what);
  }
  return static_cast<int32_t>(value);
}

int32_t ByteAddress(int64_t element_offset, int32_t bits, const std::string& what) {
  // Multiplying before dividing keeps widths below a byte usable: element 3 at 4 bits gives 12 / 8
  // = 1.
  return ToInt32(MulAdd(element_offset, bits, 0, what) / 8, what);
}

}  // namespace ruvo::compile

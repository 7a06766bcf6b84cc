/*
 * Answers which memory a buffer lives in and whether it is an absent operand, and prints buffers,
 * with the XBuf form dispatching on the held kind to overloads that share one helper.
 */
#include "virtual/code/buffer.h"

#include <stdexcept>

namespace ruvo::compile::buffer {
namespace {

std::ostream& PrintBuffer(std::ostream& os, char letter, int64_t id) {
  constexpr int64_t kHalf = int64_t{1} << 32;
  // Division and remainder truncate toward zero, so 2^32 + 7 prints as 1.7 after the letter, while
  // -1 prints as 0.-1.
  return os << letter << id / kHalf << "." << id % kHalf;
}

}  // namespace

Memory BufType(const XBuf& buf) {
  switch (buf.index()) {
    case KindIndex<DATA>():
      return Memory::DATA_M;
    case KindIndex<WEIGHT>():
      return Memory::WEIGHT_M;
    case KindIndex<ACC>():
      return Memory::ACC_M;
    case KindIndex<SPILL>():
      return Memory::DDR_DATA_M;
    default:
      throw std::runtime_error("Unknown Memory value from XBuf.");
  }
}

bool IsZeroBuf(const XBuf& buf) {
  // The valueless test has to precede std::visit, which would throw. Spill slots leave here
  // because their id 0 is a real slot.
  if (buf.valueless_by_exception() || buf.index() == KindIndex<SPILL>()) return false;
  return std::visit([](const auto& b) { return b.id == 0; }, buf);
}

std::ostream& operator<<(std::ostream& os, const Buffer<DATA>& buf) {
  return PrintBuffer(os, 'D', buf.id);
}
std::ostream& operator<<(std::ostream& os, const Buffer<WEIGHT>& buf) {
  return PrintBuffer(os, 'W', buf.id);
}
std::ostream& operator<<(std::ostream& os, const Buffer<ACC>& buf) {
  return PrintBuffer(os, 'A', buf.id);
}
std::ostream& operator<<(std::ostream& os, const Buffer<SPILL>& buf) {
  return PrintBuffer(os, 'S', buf.id);
}

std::ostream& operator<<(std::ostream& os, const XBuf& buf) {
  std::visit([&os](const auto& b) { os << b; }, buf);
  return os;
}

}  // namespace ruvo::compile::buffer

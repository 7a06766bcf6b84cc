#pragma once
// Buffers of virtual code, named by a 64-bit id built like an InstrId (upper
// half the subgraph, lower half a running number per kind). A data, weight or
// accumulator buffer with id 0 stands for an absent operand; a spill buffer
// with id 0 is an ordinary slot.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <variant>

#include "virtual/code/memory.h"

namespace ruvo::compile::buffer {

struct DATA {};
struct WEIGHT {};
struct ACC {};
struct SPILL {};

template <class Kind>
struct Buffer {
  int64_t id = 0;

  bool operator==(const Buffer&) const = default;
  auto operator<=>(const Buffer&) const = default;
};

// Ordered by kind (in this alternative order) first, id second; ordered
// tables keyed by it rely on that.
using XBuf = std::variant<Buffer<DATA>, Buffer<WEIGHT>, Buffer<ACC>, Buffer<SPILL>>;

// A source field inside an instruction record, for pointing a reader at
// another buffer of the same kind.
using MutableXBuf = std::variant<Buffer<DATA>*, Buffer<WEIGHT>*, Buffer<ACC>*, Buffer<SPILL>*>;

// The position of Kind among the alternatives of XBuf.
template <class Kind>
constexpr std::size_t KindIndex() {
  return XBuf(std::in_place_type<Buffer<Kind>>).index();
}

inline constexpr Buffer<DATA> D_ZERO_BUFFER{0};

// The memory a buffer of the held kind lives in. Throws std::runtime_error
// "Unknown Memory value from XBuf." for a union left without a value.
Memory BufType(const XBuf& buf);

// True for a data, weight or accumulator buffer with id 0.
bool IsZeroBuf(const XBuf& buf);

// Kind letter, then id / 2^32 "." id % 2^32 (signed): D0.7, S1.3.
std::ostream& operator<<(std::ostream& os, const Buffer<DATA>& buf);
std::ostream& operator<<(std::ostream& os, const Buffer<WEIGHT>& buf);
std::ostream& operator<<(std::ostream& os, const Buffer<ACC>& buf);
std::ostream& operator<<(std::ostream& os, const Buffer<SPILL>& buf);
std::ostream& operator<<(std::ostream& os, const XBuf& buf);

}  // namespace ruvo::compile::buffer

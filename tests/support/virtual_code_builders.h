#pragma once
// Short names for the ids and buffers of virtual-code tests: D(1, 7) is the
// data buffer printed D1.7, Id(0, 2) the instruction id 0.2.

#include <cstdint>
#include <sstream>
#include <string>

#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"

namespace ruvo::compile::testing {

inline int64_t Raw(uint32_t subgraph, uint32_t number) {
  return static_cast<int64_t>((uint64_t{subgraph} << 32) | number);
}

inline buffer::Buffer<buffer::DATA> D(uint32_t s, uint32_t n) { return {Raw(s, n)}; }
inline buffer::Buffer<buffer::WEIGHT> W(uint32_t s, uint32_t n) { return {Raw(s, n)}; }
inline buffer::Buffer<buffer::ACC> A(uint32_t s, uint32_t n) { return {Raw(s, n)}; }
inline buffer::Buffer<buffer::SPILL> S(uint32_t s, uint32_t n) { return {Raw(s, n)}; }
inline instructions::InstrId Id(uint32_t s, uint32_t n) { return instructions::InstrId::Make(s, n); }

template <class T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace ruvo::compile::testing

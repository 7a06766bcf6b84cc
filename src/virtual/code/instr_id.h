#pragma once
// 64-bit id of a virtual or lowered instruction: subgraph index in the upper
// 32 bits, a running number from 1 in the lower 32 bits.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace ruvo::compile::instructions {

struct InstrId {
  uint64_t value = 0;

  static constexpr InstrId Make(uint32_t subgraph, uint32_t number) {
    return InstrId{(static_cast<uint64_t>(subgraph) << 32) | number};
  }
  constexpr uint32_t Subgraph() const { return static_cast<uint32_t>(value >> 32); }
  constexpr uint32_t Number() const { return static_cast<uint32_t>(value); }

  bool operator==(const InstrId&) const = default;
  auto operator<=>(const InstrId&) const = default;
};

inline std::string to_string(InstrId id) {
  return std::to_string(id.Subgraph()) + "." + std::to_string(id.Number());
}

inline std::ostream& operator<<(std::ostream& os, InstrId id) { return os << to_string(id); }

}  // namespace ruvo::compile::instructions

template <>
struct std::hash<ruvo::compile::instructions::InstrId> {
  size_t operator()(ruvo::compile::instructions::InstrId id) const noexcept { return id.value; }
};

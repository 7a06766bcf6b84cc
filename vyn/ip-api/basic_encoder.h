#pragma once
// The encoder framework shared by the two instruction sets: per-unit
// instruction lists in, the program image the accelerator fetches out. A set
// plugs in through a traits type that names its units, its instruction
// variant and the few rules in which it differs (see encoder.h of each set).

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "vyn/ip-api/arch.h"

namespace ruvo::vyn {

// Image layout: a header with one pair of 32-bit little-endian values per
// unit of the architecture (stream offset in bytes, instruction count), in
// GetOrderedUnits order, padded to a multiple of 4096 bytes; then one stream
// per key of the program, in key order, each starting at a multiple of 4096.
// Every instruction of a unit takes the unit's power-of-two word width.
template <class Traits>
class BasicEncoder {
 public:
  using Unit = typename Traits::Unit;
  using Instruction = typename Traits::Instruction;
  using Program = std::map<Unit, std::vector<Instruction>>;

  // Builds the flag orders and one encoder per unit. Throws
  // std::out_of_range ("map::at") for a unit that shares no memory with any
  // other, std::invalid_argument for widths or counts that give no layout.
  explicit BasicEncoder(const Arch& arch);
  ~BasicEncoder();
  BasicEncoder(const BasicEncoder&) = delete;
  BasicEncoder& operator=(const BasicEncoder&) = delete;

  // Throws, and returns no image, for: a key that is not a unit of the
  // architecture, an instruction under a unit without an encoder of its kind
  // or with a semaphore map that lacks one of the unit's semaphores
  // (std::out_of_range), an address list longer than its field
  // (std::length_error, after the "Assertion Failed: ..." line on standard
  // error). Keeps no state between calls; equal programs give equal bytes.
  std::vector<uint8_t> operator()(const Program& program) const;

 private:
  struct Impl;
  std::unique_ptr<const Impl> impl_;
};

}  // namespace ruvo::vyn

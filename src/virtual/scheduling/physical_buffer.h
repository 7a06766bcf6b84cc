#pragma once
// Where the allocator placed a buffer: a memory kind and an address range
// in units of the buffer ledger's sizes.

#include <cstdint>

#include "virtual/scheduling/memory.h"

namespace ruvo::compile {

struct PhysicalBuffer {
  Memory memory = Memory::DATA_M;
  int32_t offset = 0;
  int32_t size = 0;

  bool operator==(const PhysicalBuffer&) const = default;
};

}  // namespace ruvo::compile

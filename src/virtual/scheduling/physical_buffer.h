#pragma once
// Where the allocation placed a buffer: its memory, the offset of its first
// unit and its size in units.

#include <cstdint>

#include "virtual/code/memory.h"

namespace ruvo::compile {

struct PhysicalBuffer {
  Memory memory = Memory::DATA_M;
  int32_t offset = 0;
  int32_t size = 0;

  bool operator==(const PhysicalBuffer&) const = default;
};

}  // namespace ruvo::compile

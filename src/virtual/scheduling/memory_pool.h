#pragma once
// The address ranges of one memory bank, handed out first fit: the buffer
// allocator keeps one pool per data bank, per weight bank and one for the
// external memory, allocating a buffer when it is written and returning it
// after its last use. Addresses are global within the memory kind.

#include <cstdint>
#include <optional>
#include <vector>

#include "virtual/code/memory.h"
#include "virtual/scheduling/physical_buffer.h"

namespace ruvo::compile::schedule {

class MemoryPool {
 public:
  struct AddrRange {
    int32_t first = 0;  // inclusive
    int32_t last = 0;   // inclusive

    bool operator==(const AddrRange&) const = default;
  };

  // The whole bank [start, end] free; start after end makes an empty pool.
  MemoryPool(Memory memory, int32_t start, int32_t end);

  // The lowest free range of size units, or nothing (the pool unchanged)
  // when no free range is long enough; a size below 1 gives nothing.
  std::optional<PhysicalBuffer> Allocate(int32_t size);
  // Returns the range, merged with free neighbours. A range outside the bank
  // is an internal error; returning a free range twice is not detected.
  void Deallocate(const PhysicalBuffer& pbuf);

  const std::vector<AddrRange>& free_ranges() const { return free_; }

 private:
  Memory memory_;
  int32_t start_;
  int32_t end_;
  std::vector<AddrRange> free_;  // ascending, disjoint, never adjacent
};

}  // namespace ruvo::compile::schedule

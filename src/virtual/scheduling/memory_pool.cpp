/*
 * Hands out and takes back address ranges of one memory bank through a single sorted free list.
 * Allocate cuts from the front of the first range that is long enough, and Deallocate puts a range
 * back in address order and joins it to its neighbours.
 */
#include "virtual/scheduling/memory_pool.h"

#include <algorithm>

#include "ir/internal_check.h"

namespace ruvo::compile::schedule {

MemoryPool::MemoryPool(Memory memory, int32_t start, int32_t end)
    : memory_(memory), start_(start), end_(end) {
  if (start <= end) free_.push_back({start, end});
}

std::optional<PhysicalBuffer> MemoryPool::Allocate(int32_t size) {
  if (size < 1) return std::nullopt;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // Lengths in 64 bits: a bank may span the whole 32-bit range.
    const int64_t length = int64_t{it->last} - it->first + 1;
    if (length < size) continue;
    const PhysicalBuffer result{memory_, it->first, size};
    if (length == size) {
      free_.erase(it);
    } else {
      // The remainder keeps its place, so the list stays sorted: taking 4 from [0, 9] returns
      // offset 0 and leaves [4, 9].
      it->first += size;
    }
    return result;
  }
  return std::nullopt;
}

void MemoryPool::Deallocate(const PhysicalBuffer& pbuf) {
  const int64_t end = int64_t{pbuf.offset} + pbuf.size - 1;
  RUVO_CHECK(pbuf.offset >= start_ && pbuf.offset <= end_ && end >= start_ && end <= end_);
  const AddrRange range{pbuf.offset, static_cast<int32_t>(end)};
  // Finds the first free range that starts after the returned one; inserting before it keeps the
  // order.
  auto it = std::upper_bound(free_.begin(), free_.end(), range.last,
                             [](int64_t last, const AddrRange& r) { return last < r.first; });
  it = free_.insert(it, range);
  if (it != free_.begin() && int64_t{std::prev(it)->last} + 1 == it->first) {
    std::prev(it)->last = it->last;
    // The erase invalidates the iterator, so it is set again to the merged range, which may still
    // touch the next one.
    it = std::prev(free_.erase(it));
  }
  const auto next = std::next(it);
  if (next != free_.end() && int64_t{it->last} + 1 == next->first) {
    it->last = next->last;
    free_.erase(next);
  }
}

}  // namespace ruvo::compile::schedule

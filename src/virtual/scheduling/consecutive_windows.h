#pragma once
// The order in which the allocator tries groups of spill victims: runs of
// neighbours in address order, shortest runs first; within one length the
// smallest total size first and, on equal sizes, the longest-lived first.

#include <cstdint>
#include <vector>

#include "virtual/code/buffer.h"

namespace ruvo::compile::schedule {

struct WindowCandidate {
  buffer::XBuf buf;
  int64_t offset = 0;
  int64_t size = 0;
  int64_t duration = 0;
};

// Every window of 1 .. n neighbours after sorting by offset. Totals are
// summed in 64 bits.
std::vector<std::vector<buffer::XBuf>> ConsecutiveWindows(std::vector<WindowCandidate> candidates);

}  // namespace ruvo::compile::schedule

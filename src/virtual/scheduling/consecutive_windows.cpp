/*
 * Sorts the candidates by offset and, for every length k, totals each run of k neighbours, orders
 * those runs and appends their buffers to one list that the caller can try from front to back.
 */
#include "virtual/scheduling/consecutive_windows.h"

#include <algorithm>
#include <cstddef>

namespace ruvo::compile::schedule {

std::vector<std::vector<buffer::XBuf>> ConsecutiveWindows(std::vector<WindowCandidate> candidates) {
  std::sort(candidates.begin(), candidates.end(),
            [](const WindowCandidate& a, const WindowCandidate& b) { return a.offset < b.offset; });
  struct Window {
    size_t first = 0;
    int64_t size = 0;
    int64_t duration = 0;
  };
  std::vector<std::vector<buffer::XBuf>> result;
  const size_t n = candidates.size();
  // Three candidates give 3 + 2 + 1 = 6 windows; none at all skip the loop and give an empty
  // result.
  for (size_t k = 1; k <= n; ++k) {
    std::vector<Window> windows;
    for (size_t first = 0; first + k <= n; ++first) {
      Window w{first, 0, 0};
      for (size_t i = first; i < first + k; ++i) {
        w.size += candidates[i].size;
        w.duration += candidates[i].duration;
      }
      windows.push_back(w);
    }
    // The sort is not stable, so windows equal in both size and duration come in no promised
    // order.
    std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
      if (a.size != b.size) return a.size < b.size;
      return a.duration > b.duration;
    });
    for (const Window& w : windows) {
      std::vector<buffer::XBuf>& run = result.emplace_back();
      for (size_t i = w.first; i < w.first + k; ++i) run.push_back(candidates[i].buf);
    }
  }
  return result;
}

}  // namespace ruvo::compile::schedule

/*
 * Cuts one dilated kernel row into pieces that begin and end on a tap, then repeats that row for
 * every kernel row. The constructor does all the work in order: it checks the arguments, sizes a
 * full piece and the remainder, lists the pieces, and lays the same lengths end to end for the
 * packed starts.
 */
#include "virtual/params/depthwise_dilation_params.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace ruvo::compile {
namespace {

void Require(bool ok, const std::string& what, int64_t value) {
  if (!ok) {
    throw std::invalid_argument("Dilated depthwise split: " + what + ", got " + std::to_string(value));
  }
}

}  // namespace

DepthwiseConvDilationParameters::DepthwiseConvDilationParameters(int kernel_h, int kernel_w,
                                                                 int dilation, int max_window) {
  Require(kernel_h >= 1, "kernel height must be at least 1", kernel_h);
  Require(kernel_w >= 1, "kernel width must be at least 1", kernel_w);
  Require(dilation >= 1, "dilation must be at least 1", dilation);
  Require(max_window >= 1, "window must be at least 1", max_window);
  // Formed in 64 bits so the check below sees the true width before it is narrowed to int.
  const int64_t dilated = int64_t{dilation} * (kernel_w - 1) + 1;
  Require(dilated <= std::numeric_limits<int>::max(), "dilated row exceeds the int range", dilated);
  const int c = dilation;
  const int e = static_cast<int>(dilated);
  // The widest span from a tap to a tap within the window; the next piece
  // starts at the first tap after it.
  const int window = c * ((max_window - 1) / c) + 1;
  // A multiple of the dilation, so every piece starts on a tap. With kernel_w 5, dilation 2 and
  // max_window 4, e is 9, window 3 and step 4; the rest of 1 gives pieces (0,3), (4,3), (8,1),
  // packed at 0, 3 and 6.
  const int step = window + c - 1;
  const int full = e / step;
  const int rest = e % step;
  const int last = rest > 0 ? c * ((rest - 1) / c) + 1 : 0;

  std::vector<std::pair<int, int>> row, packed_row;
  for (int i = 0; i < full; ++i) row.emplace_back(i * step, window);
  if (last > 0) row.emplace_back(e - last, last);
  for (const auto& [start, length] : row) {
    packed_row.emplace_back(packed_width, length);
    packed_width += length;
  }
  const int64_t count = static_cast<int64_t>(row.size()) * kernel_h;
  Require(count <= std::numeric_limits<int>::max(), "piece count exceeds the int range", count);
  num_pieces = static_cast<int>(count);
  pieces.assign(kernel_h, row);
  packed_pieces.assign(kernel_h, packed_row);
}

}  // namespace ruvo::compile

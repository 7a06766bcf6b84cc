#pragma once
// How the rows of a dilated depthwise kernel are cut into pieces that fit the
// depthwise unit's window, and where each piece lies once the zeros between
// pieces are squeezed out of the stored weights. The weight layout, the
// emission and the translators each rebuild it from the same arguments.

#include <utility>
#include <vector>

namespace ruvo::compile {

struct DepthwiseConvDilationParameters {
  // Throws std::invalid_argument for a kernel side, dilation or window below
  // 1, or a dilated row wider than the int range.
  DepthwiseConvDilationParameters(int kernel_h, int kernel_w, int dilation, int max_window);

  // Per kernel row, the pieces as (start, length) in the dilated row, where
  // tap j sits at j * dilation. Every row is the same.
  std::vector<std::vector<std::pair<int, int>>> pieces;
  // The same pieces in the packed row: each starts where the previous ends.
  std::vector<std::vector<std::pair<int, int>>> packed_pieces;
  int packed_width = 0;
  int num_pieces = 0;
};

}  // namespace ruvo::compile

/*
 * Helps people inspect a cut: one function counts the tiles that cover a tensor, the other writes
 * a list of subgraphs as a graph drawing. Both work only from their arguments and share no state.
 */
#include "virtual/graph/subgraph_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "virtual/passes/pass_export_dot.h"

namespace ruvo::compile {

int64_t GetNumTilesOfTensor(const ir::Tensor& tensor, const CCfg& options, const vyn::Arch& arch) {
  const int32_t tile_width = std::min(static_cast<int>(options.max_tile_width), arch.max_tile_width);
  const int32_t tile_height = std::min(static_cast<int>(options.max_tile_height), arch.max_tile_height);
  // Checked before the divisions below, which need a positive divisor.
  if (tile_width < 1 || tile_height < 1) {
    throw std::invalid_argument("Tile limits below 1: height " + std::to_string(tile_height) + ", width " +
                                std::to_string(tile_width));
  }
  const auto& dims = tensor.shape.shape;
  // A partly filled tile counts as a whole one: width 100 and height 45 with tiles of 32 by 32
  // give 4 * 2 = 8.
  const float across = std::ceil(static_cast<float>(dims.at(3)) / static_cast<float>(tile_width));
  const float down = std::ceil(static_cast<float>(dims.at(2)) / static_cast<float>(tile_height));
  return static_cast<int64_t>(across * down);
}

void DumpSubgraphs(const std::vector<ir::InternalGraph>& subgraphs, const std::string& name) {
  ir::InternalModule mod;
  // The position in the name keeps the keys distinct, so no subgraph replaces another.
  for (size_t i = 0; i < subgraphs.size(); ++i) mod.functions["sub_" + std::to_string(i)] = subgraphs[i];
  passExportToDot(mod, name, ".");
}

}  // namespace ruvo::compile

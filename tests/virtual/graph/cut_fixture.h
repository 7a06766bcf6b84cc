#pragma once
// Options and views shared by the cutter tests.

#include <string>
#include <vector>

#include "config/ccfg.h"
#include "support/tile_graphs.h"

namespace ruvo::compile::testing {

// Tiles of 32 x 32 on the test architecture (32 x 64), with more options.
inline CCfg Limits32(const std::string& more = "") {
  return CCfg::FromString("max_tile_height: 32\nmax_tile_width: 32\n" + more).value();
}

// The node ids of every subgraph.
inline std::vector<Ids> IdsOf(const std::vector<ir::InternalGraph>& subgraphs) {
  std::vector<Ids> ids;
  for (const auto& subgraph : subgraphs) ids.push_back(NodeIds(subgraph));
  return ids;
}

}  // namespace ruvo::compile::testing

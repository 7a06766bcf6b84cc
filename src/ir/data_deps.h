#pragma once
// The dependency record of one node for one output tile.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>

#include "ir/operator_union.h"
#include "ir/tile.h"

namespace ruvo::compile {

struct Dependencies {
  ir::InternalOperator op;
  Tile itile;       // input part read, clipped to the input tensor
  Tile otile;       // output part produced
  Tile full_itile;  // input part before clipping
  int32_t pad_top = 0;
  int32_t pad_left = 0;
  int32_t pad_right = 0;
  int32_t pad_bottom = 0;
  int32_t dep_flag = 0;  // not stored; reads back as 0
  std::map<std::string, int32_t> residual_offsets;
  std::map<std::string, Tile> consumer_tiles;
};

// "Dependencies{<node>, itile=<tile>, otile=<tile>}". Throws
// std::runtime_error for a record without an operator.
std::ostream& operator<<(std::ostream& os, const Dependencies& d);

}  // namespace ruvo::compile

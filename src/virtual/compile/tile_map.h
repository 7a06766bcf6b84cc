#pragma once
// One accumulator sub-tile of a convolution output tile: the window of the
// input tile it reads and where it lies in the output tile.

#include <cstdint>

#include "ir/tile.h"
#include "virtual/code/instr_id.h"

namespace ruvo::compile {

struct TileMap {
  // The instruction last in program order once the sub-tile's convolution
  // was emitted (an earlier one when an equal convolution stood already).
  instructions::InstrId instr_id;
  Tile in_tile;   // input-tile coordinates
  Tile out_tile;  // output-tile coordinates
  int32_t isub_off = 0;  // elements from the input tile's first pixel
  int32_t osub_off = 0;  // elements from the output tile's first pixel
  int32_t first_row = 0;
  int32_t first_col = 0;
};

}  // namespace ruvo::compile

#pragma once
// Stored layout of a tile (four int32) and of the dependency record: a
// structure of ten members, op, the three tiles, the four paddings and the
// two maps. dep_flag is not stored and reads back as 0.

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/data_deps.h"
#include "ir/stored_operators.h"
#include "ir/tile.h"

namespace ruvo::compile {

NOP_EXTERNAL_STRUCTURE(Tile, start_x, start_y, end_x, end_y);
NOP_EXTERNAL_STRUCTURE(Dependencies, op, itile, otile, full_itile, pad_top, pad_left, pad_right,
                       pad_bottom, residual_offsets, consumer_tiles);

}  // namespace ruvo::compile

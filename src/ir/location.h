#pragma once
// Debug location of one compiled instruction: which instruction, which tensor
// it loads or produces, the IR node and tiles it was emitted for, and which
// part of the output tile it covers. The cycle simulator finds reference data
// through it. Stored as a libnop structure of its eight members in order.

#include <cstdint>

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/data_deps.h"
#include "ir/stored_data_deps.h"
#include "ir/stored_types.h"
#include "ir/types.h"

namespace ruvo::debug {

struct Location {
  int64_t id = 0;  // the instruction's InstrId as signed 64 bits
  ir::Tensor tensor;
  compile::Dependencies deps;
  int32_t batch = 0;
  int32_t channel_block = 0;
  int32_t y_offset = 0;     // rows from the start of deps.otile
  int32_t x_offset = 0;     // columns from the start of deps.otile
  bool skip_check = false;  // refills of spilled data are not compared
};

NOP_EXTERNAL_STRUCTURE(Location, id, tensor, deps, batch, channel_block, y_offset, x_offset,
                       skip_check);

}  // namespace ruvo::debug

#pragma once
// Later batches of a subgraph repeat batch 0 instruction for instruction,
// except for the weight loads, which batch 0 alone performs. The link
// records that correspondence in every later instruction's b0.

#include <cstddef>
#include <cstdint>

#include "virtual/code/code.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile {

// Walks the instructions of `batch` (from position first_of_batch in program
// order to the end) beside the code from its start, skipping batch 0's weight
// loads, and sets each one's b0 to the id of its counterpart. Throws
// std::logic_error "Unexpected LoadWeight in batch " and the batch when the
// batch loads weights of its own. An internal error when a counterpart is not in batch 0
// or holds another kind of instruction.
void LinkToBatch0(instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                  std::size_t first_of_batch, int32_t batch);

}  // namespace ruvo::compile

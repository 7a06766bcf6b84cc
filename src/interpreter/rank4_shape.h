#pragma once
// Checks and counts of the rank-4 NCHW shapes that the integer kernels walk.

#include <cstdint>

#include "ir/ir_check.h"
#include "ir/types.h"

namespace ruvo::execute {

// Throws std::invalid_argument unless the shape has rank 4 and four dims.
inline void CheckRank4(const ir::Shape& out_shape) {
  RUVO_CHECK_INPUT_OP(out_shape.rank, ==, 4, "Only 4 dim output supported");
  RUVO_CHECK_INPUT_OP(out_shape.shape.size(), ==, 4u, "a rank-4 shape needs four dims");
}

// The element count of a rank-4 shape from its dims; negative dims count as 0.
inline uint64_t ElementCount(const ir::Shape& out_shape) {
  CheckRank4(out_shape);
  uint64_t count = 1;
  for (int32_t d : out_shape.shape) count *= d > 0 ? static_cast<uint64_t>(d) : 0;
  return count;
}

}  // namespace ruvo::execute

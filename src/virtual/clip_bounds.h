#pragma once
// The integer bounds of a Clip for the act unit: each float bound truncated
// toward zero, saturated to 32 bits. A NaN bound clips nothing, so it becomes
// the widest value on its side.

#include <cstdint>

#include "ir/operators.h"

namespace ruvo::compile {

struct IntBounds {
  int32_t min = 0;
  int32_t max = 0;
};

IntBounds TruncatedBounds(const ir::Clip& clip);

}  // namespace ruvo::compile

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

// The range of an act layer's output type: Int8, otherwise UInt8.
IntBounds TypeBounds(ir::DataType type);

// Each bound moved into the type's range: a bound beyond it clips nothing the
// final saturation would not.
IntBounds WithinType(const IntBounds& bounds, ir::DataType type);

}  // namespace ruvo::compile

#pragma once
// Stored layout of the IR value types: each a libnop structure of its members
// in declaration order. The enums store as their signed 32-bit value.

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/types.h"

namespace ruvo::ir {

NOP_EXTERNAL_STRUCTURE(Shape, shape, rank, size);
NOP_EXTERNAL_STRUCTURE(Tensor, type, shape, id);
NOP_EXTERNAL_STRUCTURE(QuantizationParameter, scale, zero_point);
NOP_EXTERNAL_STRUCTURE(Padding, top, bottom, left, right);
NOP_EXTERNAL_STRUCTURE(Strides, h, w);
NOP_EXTERNAL_STRUCTURE(Dilations, h, w);

}  // namespace ruvo::ir

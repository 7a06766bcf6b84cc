#pragma once
// Dimension i of a tensor's shape, as the harness's builders and reducers read it.

#include <cstddef>
#include <cstdint>

#include "ir/ir.h"

namespace ruvo::differential {

inline int32_t Dim(const ir::Tensor& t, size_t i) { return t.shape.shape[i]; }

}  // namespace ruvo::differential

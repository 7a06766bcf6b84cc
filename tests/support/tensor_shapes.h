#pragma once
// NCHW shapes and tensors for kernel tests.

#include <cstdint>
#include <utility>

#include "ir/types.h"

namespace ruvo::testing {

inline ir::Shape Shape4(int32_t n, int32_t c, int32_t h, int32_t w) {
  return {{n, c, h, w}, 4, n * c * h * w};
}

inline ir::Tensor T(ir::DataType type, ir::Shape shape) { return {type, std::move(shape), "t"}; }

}  // namespace ruvo::testing

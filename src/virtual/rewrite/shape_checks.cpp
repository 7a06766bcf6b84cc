/*
 * Guards shape arithmetic by throwing on negative dimensions and oversized element counts before
 * they can reach a size computation.
 */
#include "virtual/rewrite/shape_checks.h"

#include <limits>
#include <stdexcept>
#include <string>

namespace ruvo::compile {

int32_t Dim(const ir::Tensor& tensor, size_t axis) {
  const int32_t d = tensor.shape.shape.at(axis);
  if (d < 0) {
    throw std::invalid_argument("Negative dimension " + std::to_string(d) + " of tensor " + tensor.id);
  }
  return d;
}

ir::Shape ShapeOf(const std::vector<int32_t>& dims) {
  int64_t size = 1;
  for (const int32_t d : dims) {
    if (d < 0) throw std::invalid_argument("Negative tensor dimension " + std::to_string(d));
    size *= d;
    // Checked after each factor, so the 64-bit product cannot overflow: {65536, 32768} gives 2^31
    // and throws. An empty list gives rank 0 and count 1.
    if (size > std::numeric_limits<int32_t>::max()) {
      throw std::invalid_argument("Tensor element count exceeds 32 bits");
    }
  }
  return ir::Shape{dims, static_cast<int32_t>(dims.size()), static_cast<int32_t>(size)};
}

}  // namespace ruvo::compile

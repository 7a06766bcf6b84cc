#pragma once
// The two element loops through which the typed kernels write their outputs:
// over a flat count, and over the four NCHW indices of a rank-4 shape. The
// element function is a template parameter, so the loops inline it.

#include <cstdint>

#include <glog/logging.h>

#include "ir/types.h"

namespace ruvo::execute {

// output[i] = f(i) for i = 0 .. count-1, in increasing order.
template <typename T, typename F>
void ForEachOutputElement(T* output, uint64_t count, F&& f) {
  CHECK(output);
  for (uint64_t i = 0; i < count; ++i) output[i] = f(i);
}

// Fatal unless the shape has rank 4 and four dims.
inline void CheckRank4(const ir::Shape& out_shape) {
  CHECK_EQ(out_shape.rank, 4) << "Only 4 dim output supported";
  CHECK_EQ(out_shape.shape.size(), 4u) << "a rank-4 shape needs four dims";
}

// The element count of a rank-4 shape from its dims; negative dims count as 0.
inline uint64_t ElementCount(const ir::Shape& out_shape) {
  CheckRank4(out_shape);
  uint64_t count = 1;
  for (int32_t d : out_shape.shape) count *= d > 0 ? static_cast<uint64_t>(d) : 0;
  return count;
}

// output[i] = f(n, c, h, w, i) over a rank-4 shape, i the flat NCHW index,
// elements in increasing flat order.
template <typename T, typename F>
void ForEachOutputElement(T* dst_ptr, const ir::Shape& out_shape, F&& f) {
  CheckRank4(out_shape);
  CHECK(dst_ptr);
  const auto& d = out_shape.shape;
  uint64_t i = 0;
  for (int64_t n = 0; n < d[0]; ++n) {
    for (int64_t c = 0; c < d[1]; ++c) {
      for (int64_t h = 0; h < d[2]; ++h) {
        for (int64_t w = 0; w < d[3]; ++w, ++i) {
          dst_ptr[i] = f(static_cast<uint64_t>(n), static_cast<uint64_t>(c),
                         static_cast<uint64_t>(h), static_cast<uint64_t>(w), i);
        }
      }
    }
  }
}

}  // namespace ruvo::execute

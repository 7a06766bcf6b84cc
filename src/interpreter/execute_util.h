#pragma once
// Helpers shared by every execution target: element sizes and the element
// loops through which the interpreter's kernels write their outputs.

#include <cstddef>
#include <cstdint>

#include "ir/internal_check.h"
#include "ir/types.h"

namespace ruvo::execute {

// Bytes per element: 1 for UInt8 and Int8, 4 for Int32 and Float32; any
// other value is an internal error ("Unsupproted dtype: ").
size_t GetNumBytes(ir::DataType dtype);

// output[i] = f(i) for i = 0 .. count - 1, in increasing order on the calling
// thread. The element function is a template parameter so that hot loops
// inline it.
template <typename T, typename F>
void ForEachOutputElement(T* output, uint64_t count, F&& f) {
  RUVO_CHECK(output);
  for (uint64_t i = 0; i < count; ++i) output[i] = f(i);
}

// output[i] = f(n, c, h, w, i) over a rank-4 shape, outermost dimension first,
// so that i runs through the flat NCHW index in increasing order.
template <typename T, typename F>
void ForEachOutputElement(T* dst_ptr, const ir::Shape& out_shape, F&& f) {
  RUVO_CHECK_EQ(out_shape.rank, 4) << "Only 4 dim output supported";
  RUVO_CHECK(dst_ptr);
  RUVO_CHECK_EQ(out_shape.shape.size(), 4u) << "Only 4 dim output supported";
  // A negative dim is an empty one.
  const auto extent = [&out_shape](size_t k) {
    return static_cast<uint64_t>(out_shape.shape[k] > 0 ? out_shape.shape[k] : 0);
  };
  const uint64_t dn = extent(0), dc = extent(1), dh = extent(2), dw = extent(3);
  uint64_t i = 0;
  for (uint64_t n = 0; n < dn; ++n)
    for (uint64_t c = 0; c < dc; ++c)
      for (uint64_t h = 0; h < dh; ++h)
        for (uint64_t w = 0; w < dw; ++w, ++i) dst_ptr[i] = f(n, c, h, w, i);
}

}  // namespace ruvo::execute

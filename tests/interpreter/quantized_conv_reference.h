#pragma once
// The direct quantized convolution loop that the interpreter ran before its
// packed kernel, kept as the reference the kernel must match bit for bit:
// each weight tap applied to whole output rows, sums wrapping in 32 bits.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "interpreter/quantized_conv.h"
#include "ir/operators.h"

namespace ruvo::execute::interpreter {

template <typename T>
void QuantizedConv2dDirect(int32_t* output, const T* input, const int8_t* weights,
                           int32_t input_zero_point, int32_t weight_zero_point,
                           const ir::QuantizedConv2d& node) {
  CheckQuantizedConvGeometry(node);
  const auto& os = node.output.shape.shape;
  const auto& is = node.input.shape.shape;
  const auto& ws = node.weights.shape.shape;
  const int64_t batch = os[0], cout = os[1], hout = os[2], wout = os[3];
  const int64_t cin = is[1], hin = is[2], win = is[3];
  const int64_t cg = ws[1], kh = ws[2], kw = ws[3];
  const int64_t groups = node.groups, per_group = cout / groups;
  const int64_t sh = node.strides.h, sw = node.strides.w;
  const int64_t dh = node.dilations.h, dw = node.dilations.w;
  const int64_t top = node.padding.top, left = node.padding.left;
  // The sum is a wrapping 32-bit one, so any order of its terms gives the same
  // bits: each weight tap is applied to a whole output row at once.
  std::vector<uint32_t> plane(static_cast<size_t>(std::max<int64_t>(hout * wout, 0)));
  for (int64_t n = 0; n < batch; ++n) {
    for (int64_t oc = 0; oc < cout; ++oc) {
      std::fill(plane.begin(), plane.end(), 0u);
      const int64_t g = oc / per_group;
      for (int64_t ic = 0; ic < cg; ++ic) {
        const T* x = input + ((n * cin + g * cg + ic) * hin) * win;
        for (int64_t ky = 0; ky < kh; ++ky) {
          for (int64_t kx = 0; kx < kw; ++kx) {
            const auto wt = static_cast<uint32_t>(
                WrapSub<int32_t>(weights[((oc * cg + ic) * kh + ky) * kw + kx], weight_zero_point));
            if (wt == 0) continue;
            // The output columns whose input column ox * sw + offset is inside.
            const int64_t offset = kx * dw - left;
            const int64_t first =
                std::min(offset >= 0 ? 0 : (-offset + sw - 1) / sw, wout);
            const int64_t last_in = win - 1 - offset;
            const int64_t last = last_in < 0 ? 0 : std::min(last_in / sw + 1, wout);
            for (int64_t oy = 0; oy < hout; ++oy) {
              const int64_t y = oy * sh + ky * dh - top;
              if (y < 0 || y >= hin) continue;
              const T* row = x + y * win;
              uint32_t* acc = plane.data() + oy * wout;
              for (int64_t ox = first; ox < last; ++ox) {
                const auto centred = static_cast<uint32_t>(
                    WrapSub<int32_t>(row[ox * sw + offset], input_zero_point));
                acc[ox] += wt * centred;
              }
            }
          }
        }
      }
      int32_t* out = output + (n * cout + oc) * hout * wout;
      for (size_t i = 0; i < plane.size(); ++i) out[i] = static_cast<int32_t>(plane[i]);
    }
  }
}

}  // namespace ruvo::execute::interpreter

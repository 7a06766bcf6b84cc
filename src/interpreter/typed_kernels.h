#pragma once
// Small typed kernels that the interpreter's integer operators share (Clip is
// in interpreter_utils.h): plain integer cast, padding with a value, copying into a pre-filled padded
// buffer, and the 32-bit bias addition widened to 64 bits.

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "interpreter/execute_util.h"
#include "interpreter/interpreter_utils.h"
#include "interpreter/parallel_for.h"
#include "interpreter/rank4_shape.h"
#include "ir/internal_check.h"
#include "ir/types.h"

namespace ruvo::execute::interpreter {

// Plain integer conversion: zero or sign extension when widening, the low bits
// when narrowing. Callers clip first where the value may not fit.
template <typename In, typename Out>
void Cast(Out* output, const In* input, uint64_t count) {
  static_assert(std::is_integral_v<In> && std::is_integral_v<Out>);
  RUVO_CHECK(input);
  ForEachOutputElement(output, count, [=](uint64_t i) { return static_cast<Out>(input[i]); });
}

// The pad value as an element of T: rounded to float for float tensors;
// otherwise truncated toward zero into the int32 range (saturating), then cut
// to T's width.
template <typename T>
T PadValueAs(double pad_value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(pad_value);
  } else {
    return static_cast<T>(SaturatingTruncate<int32_t>(pad_value));
  }
}

// Pads height and width: output (n, c, h, w) is the input element at
// (h - top, w - left) inside the input, the pad value elsewhere. The output's
// batch and channel counts must be the input's.
template <typename T>
void Pad(T* output, const T* input, const ir::Shape& in_shape, const ir::Shape& out_shape,
         const ir::Padding& padding, double pad_value) {
  RUVO_CHECK(input && output);
  CheckRank4(in_shape);
  CheckRank4(out_shape);
  RUVO_CHECK(in_shape.shape[0] == out_shape.shape[0] && in_shape.shape[1] == out_shape.shape[1])
      << "padding keeps batch and channel counts";
  const T value = PadValueAs<T>(pad_value);
  const uint64_t ch = static_cast<uint64_t>(in_shape.shape[1]);
  const uint64_t height = static_cast<uint64_t>(std::max(in_shape.shape[2], 0));
  const uint64_t width = static_cast<uint64_t>(std::max(in_shape.shape[3], 0));
  const auto top = static_cast<uint64_t>(static_cast<int64_t>(padding.top));
  const auto left = static_cast<uint64_t>(static_cast<int64_t>(padding.left));
  // Unsigned comparisons: a negative top or left wraps and selects nothing.
  ForEachOutputElement(output, out_shape, [=](uint64_t n, uint64_t c, uint64_t h, uint64_t w,
                                              uint64_t) {
    if (h >= top && h - top < height && w >= left && w - left < width) {
      return input[((n * ch + c) * height + (h - top)) * width + (w - left)];
    }
    return value;
  });
}

// Copies an NCHW input into the interior of a padded buffer of dims
// (N, Ch, H + top + bottom, W + left + right) that the caller has filled with
// the pad value; the border stays as filled.
template <typename T>
void PadBuf(const T* in_data, T* padded_buf, const std::vector<int32_t>& nchw_shape,
            const ir::Padding& padding) {
  RUVO_CHECK_NOTNULL(in_data);
  RUVO_CHECK_NOTNULL(padded_buf);
  RUVO_CHECK(nchw_shape.size() == 4);
  RUVO_CHECK(padding.top >= 0 && padding.bottom >= 0 && padding.left >= 0 && padding.right >= 0)
      << "padding amounts must not be negative";
  const int64_t n_count = nchw_shape[0], channels = nchw_shape[1];
  const int64_t height = nchw_shape[2], width = nchw_shape[3];
  const int64_t padded_h = height + padding.top + padding.bottom;
  const int64_t padded_w = width + padding.left + padding.right;
  // Row copies cost several steps of the kernels the team sizes count.
  constexpr int64_t kElementSteps = 16;
  ParallelFor(std::max<int64_t>(n_count, 0) * std::max<int64_t>(channels, 0),
              std::max<int64_t>(height, 0) * std::max<int64_t>(width, 0) * kElementSteps,
              [&](int64_t plane) {
                const T* src = in_data + plane * height * width;
                T* dst = padded_buf + plane * padded_h * padded_w;
                for (int64_t y = 0; y < height; ++y) {
                  std::copy_n(src + y * width, std::max<int64_t>(width, 0),
                              dst + (y + padding.top) * padded_w + padding.left);
                }
              });
}

// output[i] = input[i] + bias[c] over a rank-4 shape, the sum wrapping in 32
// bits before it is widened.
inline void BiasAdd(int64_t* output, const int32_t* input_ptr, const int32_t* bias_ptr,
                    const ir::Shape& shape) {
  RUVO_CHECK(input_ptr && bias_ptr);
  ForEachOutputElement(output, shape, [=](uint64_t, uint64_t c, uint64_t, uint64_t, uint64_t i) {
    return static_cast<int64_t>(WrapAdd(input_ptr[i], bias_ptr[c]));
  });
}

}  // namespace ruvo::execute::interpreter

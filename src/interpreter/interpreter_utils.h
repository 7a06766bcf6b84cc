#pragma once
// Layout reorders between the caller's NHWC buffers and the interpreter's
// NCHW arrays, and the small typed kernels that operators share.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "interpreter/execute_util.h"
#include "ir/internal_check.h"

namespace ruvo::execute::interpreter {

// destination (NCHW) <- source (NHWC); nhwc_shape lists N, H, W, C. The
// element type only sets the width: values are copied bit for bit. A shape
// with an entry below 1 copies nothing.
template <typename T>
void ConvertToNCHW(void* destination, const T* source, const std::vector<int32_t>& nhwc_shape);

// destination (NHWC) <- source (NCHW); nchw_shape lists N, C, H, W.
template <typename T>
void ConvertToNHWC(const void* source, T* destination, const std::vector<int32_t>& nchw_shape);

// `bytes` bytes from source to destination, which must not overlap; large
// copies are spread over the OpenMP team.
void CopyBytes(void* destination, const void* source, size_t bytes);

// output[i] = max(min, min(input[i], max)): a NaN input gives min, and min
// wins when it exceeds max.
template <typename T>
void Clip(T* output, const T* input, uint64_t count, T min, T max) {
  RUVO_CHECK(input);
  ForEachOutputElement(output, count,
                       [&](uint64_t i) { return std::max(min, std::min(input[i], max)); });
}

}  // namespace ruvo::execute::interpreter

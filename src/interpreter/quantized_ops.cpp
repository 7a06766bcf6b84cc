/*
 * Converts tensors between float and integer scales, element by element. Quantize and Requantize
 * first check the shape and the number of scales, because their loops then index dims and scales
 * without further tests. Both treat more than one scale as a per-index list and otherwise read
 * scales[0] alone. Quantize works in float, while Requantize forms its ratios and products in
 * double.
 */
#include "interpreter/quantized_ops.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "interpreter/execute_util.h"
#include "interpreter/rank4_shape.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::quantized_ops {
// For an extent of 3, counts of 1, 3 and 4 pass, but 2 is refused since index 2 would read past
// the list. A count of 1 or less means that the first scale serves every index.
void CheckScaleCount(int n_scales, int64_t extent) {
  RUVO_CHECK_INPUT(n_scales <= 1 || n_scales >= extent,
                   "quantisation needs one scale or one per index (" << extent << "), got "
                                                                      << n_scales);
}

// Rank and dims are separate fields, so the dims are counted before one is indexed. For ranks 1
// and 2 the scales follow the last dim, whatever the axis.
void CheckQuantizeShape(int n_scales, int axis, const ir::Shape& shape) {
  const auto dims = shape.shape.size();
  if (shape.rank == 1 || shape.rank == 2) {
    RUVO_CHECK_INPUT(dims >= static_cast<size_t>(shape.rank), "shape has fewer dims than its rank");
    CheckScaleCount(n_scales, shape.shape[shape.rank - 1]);
  } else if (shape.rank == 4 && (axis == 0 || axis == 1)) {
    RUVO_CHECK_INPUT(dims >= 4, "shape has fewer dims than its rank");
    CheckScaleCount(n_scales, shape.shape[axis]);
  } else {
    compile::RefuseIr("false", "Unsupported combination on output shape rank and axis: " +
                                   std::to_string(shape.rank) + ", " + std::to_string(axis));
  }
}

template <typename T>
void Quantize(T* output, const float* input, const float* scales, int zero_point, int n_scales,
              int axis, const ir::Shape& shape) {
  RUVO_CHECK(output);
  CheckQuantizeShape(n_scales, axis, shape);
  const auto zero = static_cast<float>(zero_point);
  // The zero point is added before rounding, which matters for halves: x = -0.625 with s = 0.25
  // and zero point 3 gives 0.5 and rounds to 1, whereas rounding -2.5 first would give -3 + 3 = 0.
  const auto quantize = [=](float x, float s) { return SaturatingRound<T>(x / s + zero); };
  const bool many = n_scales > 1;
  // Negative dims count as 0, so they cannot become huge unsigned element counts.
  const auto dim = [&](size_t k) -> int64_t { return std::max(shape.shape[k], 0); };
  if (shape.rank == 1) {
    ForEachOutputElement(output, static_cast<uint64_t>(dim(0)), [&](uint64_t i) {
      return quantize(input[i], scales[many ? i : 0]);
    });
  } else if (shape.rank == 2) {
    const int64_t cols = dim(1);
    ForEachOutputElement(output, static_cast<uint64_t>(dim(0) * cols), [&](uint64_t i) {
      // Rows lie end to end, so the remainder is the column: with 3 columns, element 7 takes scale
      // 1.
      return quantize(input[i], scales[many ? i % cols : 0]);
    });
  } else {
    // Only rank 4 with axis 0 or 1 gets here, the check above having refused the rest.
    ForEachOutputElement(output, shape,
                         [&](uint64_t n, uint64_t c, uint64_t, uint64_t, uint64_t i) {
                           return quantize(input[i], scales[many ? (axis == 0 ? n : c) : 0]);
                         });
  }
}

template <typename T>
void Dequantize(float* output, const T* input, float scale, int zero_point, uint64_t count) {
  const auto n = static_cast<int64_t>(count);
#pragma omp parallel for schedule(static)
  // Each element depends on its own input alone, so the team can split the range freely.
  for (int64_t i = 0; i < n; ++i) {
    output[i] = static_cast<float>(WrapSub<int32_t>(input[i], zero_point)) * scale;
  }
}

template <typename In, typename Out>
void Requantize(Out* output, const In* input, const float* input_scales, int z_in,
                float output_scale, int z_out, int n_scales, const ir::Shape& shape) {
  RUVO_CHECK(input);
  // This comes before the scale check, which reads the channel dim.
  CheckRank4(shape);
  CheckScaleCount(n_scales, shape.shape[1]);
  // There is at least one ratio even for a count of 0, since the loop reads ratios[0] whenever
  // there is no per-channel list.
  std::vector<double> ratios(std::max(n_scales, 1));
  for (size_t k = 0; k < ratios.size(); ++k) {
    ratios[k] = static_cast<double>(input_scales[k]) / static_cast<double>(output_scale);
  }
  const bool many = n_scales > 1;
  ForEachOutputElement(output, shape, [&](uint64_t, uint64_t c, uint64_t, uint64_t, uint64_t i) {
    // The difference is taken in 64 bits because a 32-bit input can leave its range: 2147483647 -
    // (-1) is 2147483648.
    const auto centred = static_cast<int64_t>(input[i]) - z_in;
    // With a ratio of 0.25, a centred value of 10 gives 2.5 and rounds to 2; an output zero point
    // of 3 then makes it 5.
    const int64_t r = RoundToFloatNearestEven(static_cast<double>(centred) * ratios[many ? c : 0]);
    return Saturate<Out>(SaturatingAdd<int64_t>(r, z_out));
  });
}

// These lines are the full set of types callers can link against, as the header holds declarations
// only; a new pair of types needs a line here.
template void Quantize<uint8_t>(uint8_t*, const float*, const float*, int, int, int,
                                const ir::Shape&);
template void Quantize<int8_t>(int8_t*, const float*, const float*, int, int, int,
                               const ir::Shape&);
template void Quantize<int32_t>(int32_t*, const float*, const float*, int, int, int,
                                const ir::Shape&);
template void Dequantize<int8_t>(float*, const int8_t*, float, int, uint64_t);
template void Dequantize<uint8_t>(float*, const uint8_t*, float, int, uint64_t);
template void Requantize<int32_t, uint8_t>(uint8_t*, const int32_t*, const float*, int, float,
                                           int, int, const ir::Shape&);
template void Requantize<int32_t, int8_t>(int8_t*, const int32_t*, const float*, int, float, int,
                                          int, const ir::Shape&);
template void Requantize<int32_t, int32_t>(int32_t*, const int32_t*, const float*, int, float,
                                           int, int, const ir::Shape&);
template void Requantize<int8_t, int8_t>(int8_t*, const int8_t*, const float*, int, float, int,
                                         int, const ir::Shape&);
template void Requantize<uint8_t, int32_t>(int32_t*, const uint8_t*, const float*, int, float,
                                           int, int, const ir::Shape&);

}  // namespace ruvo::execute::quantized_ops

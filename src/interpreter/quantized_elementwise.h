#pragma once
// Element-wise operators on 8-bit quantized tensors: add and multiply (host
// rounding, ties to even), leaky ReLU, hard-swish and SiLU (through float,
// halves away from zero). The order and precision of every step is part of
// the result.

#include <cstdint>

#include "ir/types.h"

namespace ruvo::execute::quantized_ops {

// The scale and zero point of one quantized operand.
struct QuantParams {
  float scale = 1.0f;
  int32_t zero_point = 0;
};

// Each operand requantised into the output scale (ties to even), the two
// added around one output zero point, saturated to T. Rank-4 lhs shape; the
// rhs has as many elements.
template <typename T>
void QuantizedAdd(T* output, const T* lhs, const T* rhs, QuantParams l, QuantParams r,
                  QuantParams out, const ir::Shape& shape);

// (xl - zl) * (xr - zr) * (sl * sr / so), ties to even, plus zo, saturated.
template <typename T>
void QuantizedMul(T* output, const T* lhs, const T* rhs, QuantParams l, QuantParams r,
                  QuantParams out, const ir::Shape& shape);

template <typename T>
void QuantizedLeakyRelu(T* output, const T* input, uint64_t count, QuantParams in,
                        QuantParams out, double negative_slope);

template <typename T>
void QuantizedHardSwish(T* output, const T* input, const ir::Shape& shape, QuantParams in,
                        QuantParams out);

// x * sigmoid(x): the sigmoid quantised with its own parameters, then
// multiplied with the input by QuantizedMul.
template <typename T>
void QuantizedSiLU(T* output, const T* input, const ir::Shape& shape, QuantParams in,
                   QuantParams sigmoid, QuantParams out);

}  // namespace ruvo::execute::quantized_ops

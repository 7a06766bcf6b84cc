/*
 * Runs 8-bit add, multiply and three activations on the host, one element at a time, with scale
 * ratios worked out once per call. Hard-swish and SiLU dequantise the whole tensor into a
 * temporary float vector, transform it in place and pass it to Quantize; SiLU then feeds the
 * quantised sigmoid back through QuantizedMul. Leaky ReLU goes through float per element and needs
 * no temporary. No state outlives a call.
 */
#include "interpreter/quantized_elementwise.h"

#include <cmath>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "interpreter/execute_util.h"
#include "interpreter/quantized_ops.h"
#include "ir/internal_check.h"

namespace ruvo::execute::quantized_ops {
namespace {

// Fatal unless the shape's size is a usable element count.
uint64_t Count(const ir::Shape& shape) {
  // The cast below would turn a size of -1 into 2^64 - 1 elements.
  RUVO_CHECK_GE(shape.size, 0) << "negative tensor size";
  return static_cast<uint64_t>(shape.size);
}

// The input dequantised into floats, shared by hard-swish and SiLU.
template <typename T>
std::vector<float> Dequantized(const T* input, const ir::Shape& shape, QuantParams in) {
  std::vector<float> f(Count(shape));
  Dequantize(f.data(), input, in.scale, in.zero_point, f.size());
  return f;
}

}  // namespace

template <typename T>
void QuantizedAdd(T* output, const T* lhs, const T* rhs, QuantParams l, QuantParams r,
                  QuantParams out, const ir::Shape& shape) {
  // Both scales are widened before dividing, so the ratio is rounded in double and not in float.
  const double ratio_l = static_cast<double>(l.scale) / static_cast<double>(out.scale);
  const double ratio_r = static_cast<double>(r.scale) / static_cast<double>(out.scale);
  const auto into_output = [&](int64_t x, int32_t z, double ratio) {
    // x arrives as int64_t, so subtracting any 32-bit zero point cannot overflow.
    const int64_t a = RoundToFloatNearestEven(static_cast<double>(x - z) * ratio);
    return Saturate<int32_t>(SaturatingAdd<int64_t>(a, out.zero_point));
  };
  ForEachOutputElement(output, shape, [&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t i) {
    const int32_t bl = into_output(lhs[i], l.zero_point, ratio_l);
    const int32_t br = into_output(rhs[i], r.zero_point, ratio_r);
    // Both terms already carry the output zero point, so one is taken off again. With ratios of 2,
    // an output zero point of 3 and centred inputs 6 and 1, the terms are 15 and 5, and 15 + 5 - 3
    // = 17, which is 12 + 2 + 3.
    return Saturate<T>(WrapSub(WrapAdd(bl, br), out.zero_point));
  });
}

template <typename T>
void QuantizedMul(T* output, const T* lhs, const T* rhs, QuantParams l, QuantParams r,
                  QuantParams out, const ir::Shape& shape) {
  // The scales are multiplied in float and only the product is widened; widening them first could
  // change the last bits of m and so a rounded result.
  const double m = static_cast<double>(l.scale * r.scale) / static_cast<double>(out.scale);
  ForEachOutputElement(output, shape, [&](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t i) {
    const int32_t p = WrapMul(WrapSub<int32_t>(lhs[i], l.zero_point),
                              WrapSub<int32_t>(rhs[i], r.zero_point));
    // With m = 0.5 and centred inputs 5 and 3, the product 15 scales to 7.5, which rounds to 8
    // before the zero point is added.
    const int64_t v = RoundToFloatNearestEven(static_cast<double>(p) * m);
    return Saturate<T>(SaturatingAdd<int64_t>(v, out.zero_point));
  });
}

template <typename T>
void QuantizedLeakyRelu(T* output, const T* input, uint64_t count, QuantParams in,
                        QuantParams out, double negative_slope) {
  RUVO_CHECK(input);
  const auto zo = static_cast<float>(out.zero_point);
  ForEachOutputElement(output, count, [&](uint64_t i) {
    float v = static_cast<float>(WrapSub<int32_t>(input[i], in.zero_point)) * in.scale;
    // Only the slope product is taken in double, then narrowed again. An input of 6 with zero
    // point 10 and scale 0.5 gives -2; a slope of 0.25 makes it -0.5.
    if (v < 0) v = static_cast<float>(static_cast<double>(v) * negative_slope);
    return SaturatingRound<T>(v / out.scale + zo);
  });
}

template <typename T>
void QuantizedHardSwish(T* output, const T* input, const ir::Shape& shape, QuantParams in,
                        QuantParams out) {
  std::vector<float> f = Dequantized(input, shape, in);
  for (float& x : f) {
    const auto d = static_cast<double>(x);
    const double t = d + 3.0;
    // The factor is x + 3 held to the range 0 to 6: x = -4 gives 0, x = 1 gives 4 and so 4/6, and
    // x = 5 gives 6, which returns x itself.
    const double r = t <= 0.0 ? 0.0 : std::min(6.0, t);
    x = static_cast<float>((d * r) * 0.16666666666666666);
  }
  Quantize(output, f.data(), &out.scale, out.zero_point, 1, 0, shape);
}

template <typename T>
void QuantizedSiLU(T* output, const T* input, const ir::Shape& shape, QuantParams in,
                   QuantParams sigmoid, QuantParams out) {
  std::vector<float> f = Dequantized(input, shape, in);
  for (float& x : f) {
    // The exponential is taken in float and the rest in double. For a very negative x it overflows
    // to infinity, and the quotient becomes 0.
    x = static_cast<float>(1.0 / (static_cast<double>(std::exp(-x)) + 1.0));
  }
  std::vector<T> q(f.size());
  Quantize(q.data(), f.data(), &sigmoid.scale, sigmoid.zero_point, 1, 0, shape);
  // The sigmoid's own parameters go in as the right operand's, since q was quantised with them
  // just above.
  QuantizedMul(output, input, q.data(), in, sigmoid, out, shape);
}

// The templates are defined here and only declared in the header, so another element type needs
// its own line below to link.
#define RUVO_QUANTIZED_ELEMENTWISE(T)                                                         \
  template void QuantizedAdd<T>(T*, const T*, const T*, QuantParams, QuantParams, QuantParams, \
                                const ir::Shape&);                                            \
  template void QuantizedMul<T>(T*, const T*, const T*, QuantParams, QuantParams, QuantParams, \
                                const ir::Shape&);                                            \
  template void QuantizedLeakyRelu<T>(T*, const T*, uint64_t, QuantParams, QuantParams,       \
                                      double);                                                \
  template void QuantizedHardSwish<T>(T*, const T*, const ir::Shape&, QuantParams,            \
                                      QuantParams);                                           \
  template void QuantizedSiLU<T>(T*, const T*, const ir::Shape&, QuantParams, QuantParams,    \
                                 QuantParams)
RUVO_QUANTIZED_ELEMENTWISE(int8_t);
RUVO_QUANTIZED_ELEMENTWISE(uint8_t);
#undef RUVO_QUANTIZED_ELEMENTWISE

}  // namespace ruvo::execute::quantized_ops

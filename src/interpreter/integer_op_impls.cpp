/*
 * Connects the integer and type-generic operator nodes to the kernels that do their arithmetic. A
 * constructor refuses a node whose element types, ranks, sizes or quantisation operands do not
 * suit its kernel, so a bad graph fails at binding and not during a run. Evaluate() then looks up
 * the operand buffers by tensor id, reads scales and zero points afresh, turns the runtime element
 * type into a template argument and makes one kernel call that writes to the output. The kernels
 * receive raw pointers, so they depend on the constructor's checks having passed first.
 */
#include "interpreter/integer_op_impls.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "arithmetic/integer_arith.h"
#include "arithmetic/upsampling_entry.h"
#include "interpreter/concatenate.h"
#include "interpreter/quantized_elementwise.h"
#include "interpreter/quantized_operands.h"
#include "interpreter/quantized_ops.h"
#include "interpreter/quantized_pooling.h"
#include "interpreter/quantized_upsampling.h"
#include "interpreter/typed_kernels.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

// Refuses an output that holds fewer elements than `input`.
void CheckOutputHolds(const ir::Tensor& output, const ir::Tensor& input) {
  // The comparison is in elements, not bytes, so it bounds the write only together with a check of
  // the output's type. A larger output passes, and the elements beyond the input's count are not
  // covered by this check.
  RUVO_CHECK_INPUT(output.shape.size >= input.shape.size,
                   "operator " << output.id << " has fewer output elements than " << input.id);
}

bool IsByteType(ir::DataType type) {
  return type == ir::DataType::UInt8 || type == ir::DataType::Int8;
}

// Refuses a tensor that is not 8-bit: the kernel reads it as bytes.
void CheckBytes(const ir::Tensor& t) {
  RUVO_CHECK_INPUT(IsByteType(t.type), "tensor " << t.id << " must be UInt8 or Int8");
}

// A scalar quantisation operand: one value of the given type at least.
void CheckScalar(const ir::Tensor& t, ir::DataType type) {
  // The type is settled before the size because the value is later read through a pointer of
  // exactly this type. Tensors with more than one value pass too; callers that need exactly one
  // test for that themselves.
  CheckType(t, type);
  RUVO_CHECK_INPUT_OP(t.shape.size, >=, 1, "tensor " << t.id << " holds no value");
}

// Quantisation parameters come as a pair with fixed types, a Float32 scale and an Int32 zero
// point, whatever the element type of the tensor they describe.
void CheckScaleAndZeroPoint(const ir::Tensor& scale, const ir::Tensor& zero_point) {
  CheckScalar(scale, ir::DataType::Float32);
  CheckScalar(zero_point, ir::DataType::Int32);
}

// Gives the element count in the unsigned form the flat kernels take. The sign is tested before
// the cast because a size of -1 would otherwise become 18446744073709551615 and send the kernel
// far past the buffer.
uint64_t Count(const ir::Tensor& t) {
  RUVO_CHECK_GE(t.shape.size, 0) << "tensor " << t.id << " has a negative size";
  return static_cast<uint64_t>(t.shape.size);
}

// Recovers the element type from a pointer tag: a generic lambda called with a uint8_t* gets T =
// uint8_t. The tag carries only its type; its value is null in the switches below and must not be
// dereferenced.
template <typename T>
using Elem = std::remove_pointer_t<T>;

}  // namespace

// The output must have the input's type because one T serves for both buffers in Evaluate(). Which
// types can be clipped is decided by the switch there, not here.
ClipImpl::ClipImpl(const ir::Clip& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckOutputHolds(node.output, node.input);
  CheckType(node.output, node.input.type);
}

// Converts the node's limits to the element type once, then hands the whole tensor to the kernel
// as a flat run of elements, so the rank does not matter.
void ClipImpl::Evaluate() {
  const auto clip = [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    T lo, hi;
    if constexpr (std::is_floating_point_v<T>) {
      lo = n.min;
      hi = n.max;
    } else {
      // Integer tensors need their limits brought into T's range first, since converting a
      // floating-point value outside that range directly is undefined behaviour. For UInt8, an
      // upper limit of 300 becomes 255 and thus no longer restricts anything.
      lo = SaturatingTruncate<T>(n.min);
      hi = SaturatingTruncate<T>(n.max);
    }
    Clip<T>(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs), Count(n.input), lo, hi);
  };
  // Each case returns, so control gets past the switch only for an element type that has no case,
  // and that ends in the internal error.
  switch (n.input.type) {
    case ir::DataType::UInt8: return clip(static_cast<uint8_t*>(nullptr));
    case ir::DataType::Int8: return clip(static_cast<int8_t*>(nullptr));
    case ir::DataType::Int32: return clip(static_cast<int32_t*>(nullptr));
    case ir::DataType::Float32: return clip(static_cast<float*>(nullptr));
  }
  RUVO_INTERNAL() << "Unsupported dtype: " << static_cast<int>(n.input.type);
}

// Input and output types differ here, so the pair is checked as a whole: UInt8 to Int32 and Int32
// to UInt8 are the two accepted directions. A cast between equal types is refused as well.
CastImpl::CastImpl(const ir::Cast& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckOutputHolds(node.output, node.input);
  const ir::DataType in = node.input.type, out = node.output.type;
  RUVO_CHECK_INPUT((in == ir::DataType::UInt8 && out == ir::DataType::Int32) ||
                       (in == ir::DataType::Int32 && out == ir::DataType::UInt8),
                   "Unsupported combination of in and out dtype: " << static_cast<int>(in) << ", "
                                                                    << static_cast<int>(out));
}

// The branches must accept the same pairs as the constructor. A pair added in one place only would
// either be refused at binding or reach the internal error at run time.
void CastImpl::Evaluate() {
  // Both ids are looked up before bufs.at() so that an unbound buffer is reported as an internal
  // error instead of a std::out_of_range from the map.
  RUVO_CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  const ir::DataType in = n.input.type, out = n.output.type;
  const void* input = bufs.at(n.input.id);
  if (in == ir::DataType::UInt8 && out == ir::DataType::Int32) {
    Cast(static_cast<int32_t*>(output_buffer), static_cast<const uint8_t*>(input), Count(n.input));
  } else if (in == ir::DataType::Int32 && out == ir::DataType::UInt8) {
    Cast(static_cast<uint8_t*>(output_buffer), static_cast<const int32_t*>(input), Count(n.input));
  } else {
    RUVO_INTERNAL() << "Unsupported combination of in and out dtype: " << static_cast<int>(in)
                    << ", " << static_cast<int>(out);
  }
}

// Both ranks are established before the shapes are indexed below. Batch and channel counts must
// match because padding only enlarges height and width: a 1x3x4x4 input may become 1x3x6x6 but not
// 1x4x6x6.
PadImpl::PadImpl(const ir::Pad& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckType(node.output, node.input.type);
  CheckRank4(node.input.shape);
  CheckRank4(node.output.shape);
  RUVO_CHECK_INPUT(node.input.shape.shape[0] == node.output.shape.shape[0] &&
                       node.input.shape.shape[1] == node.output.shape.shape[1],
                   "padding " << node.output.id << " keeps batch and channel counts");
}

void PadImpl::Evaluate() {
  RUVO_CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  // The padding value goes to the kernel as the node stores it, next to both shapes; this lambda
  // only fixes the element type that input and output share.
  const auto pad = [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    Pad(static_cast<T*>(output_buffer), static_cast<const T*>(bufs.at(n.input.id)),
        n.input.shape, n.output.shape, n.padding, n.pad_value);
  };
  switch (n.input.type) {
    case ir::DataType::UInt8: return pad(static_cast<uint8_t*>(nullptr));
    case ir::DataType::Int8: return pad(static_cast<int8_t*>(nullptr));
    case ir::DataType::Int32: return pad(static_cast<int32_t*>(nullptr));
    case ir::DataType::Float32: return pad(static_cast<float*>(nullptr));
  }
  RUVO_INTERNAL() << "Unsupported dtype: " << static_cast<int>(n.input.type);
}

// Accepts one scale or several, but works with a single zero point. The scale count is compared
// with the axis and the input shape by CheckQuantizeShape, after the test that there is at least
// one scale.
QuantizeImpl::QuantizeImpl(const ir::Quantize& node, const compile::Relations& rel,
                           BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.scale, &node.zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckType(node.input, ir::DataType::Float32);
  CheckType(node.scale, ir::DataType::Float32);
  CheckScalar(node.zero_point, ir::DataType::Int32);
  const ir::DataType out = node.output.type;
  RUVO_CHECK_INPUT(out == ir::DataType::UInt8 || out == ir::DataType::Int8 ||
                       out == ir::DataType::Int32,
                   "Unsupported out dtype: " << static_cast<int>(out));
  RUVO_CHECK_INPUT_OP(node.scale.shape.size, >=, 1, "Quantize " << node.output.id << " has no scale");
  quantized_ops::CheckQuantizeShape(node.scale.shape.size, node.axis, node.input.shape);
}

// The input is Float32 in each case, so only the output type is dispatched. The kernel's output
// type follows from the pointer passed to the lambda, which is why real buffers are cast here and
// not null tags.
void QuantizeImpl::Evaluate() {
  const float* input = GetChecked<float>(n.input, bufs);
  const float* scales = GetChecked<float>(n.scale, bufs);
  // One zero point applies to the whole tensor, even when the scales differ along the axis.
  const int32_t zp = First<int32_t>(n.zero_point, bufs);
  const int count = n.scale.shape.size;
  RUVO_CHECK_GE(count, 1) << "Quantize " << n.output.id << " has no scale";
  const auto quantize = [&](auto* out) {
    quantized_ops::Quantize(out, input, scales, zp, count, n.axis, n.input.shape);
  };
  switch (n.output.type) {
    case ir::DataType::UInt8: return quantize(static_cast<uint8_t*>(output_buffer));
    case ir::DataType::Int8: return quantize(static_cast<int8_t*>(output_buffer));
    case ir::DataType::Int32: return quantize(static_cast<int32_t*>(output_buffer));
    default: break;
  }
  RUVO_INTERNAL() << "Unsupported out dtype: " << static_cast<int>(n.output.type);
}

// Unlike Quantize, this takes exactly one scale. Evaluate() passes a single scale and zero point
// with a flat count, so the kernel has no shape from which it could tell channels apart.
DequantizeImpl::DequantizeImpl(const ir::Dequantize& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckType(node.output, ir::DataType::Float32);
  CheckBytes(node.input);
  CheckScaleAndZeroPoint(node.input_scale, node.input_zero_point);
  RUVO_CHECK_INPUT_OP(node.input_scale.shape.size, ==, 1, "Per channel dequantize not supported");
}

void DequantizeImpl::Evaluate() {
  RUVO_CHECK_EQ(n.input_scale.shape.size, 1) << "Per channel dequantize not supported";
  const quantized_ops::QuantParams q = Params(n.input_scale, n.input_zero_point, bufs);
  float* output = GetChecked<float>(n.output, bufs);
  // The output pointer is fetched once outside the dispatch because it is Float32 for both byte
  // types; only the input pointer depends on T.
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    quantized_ops::Dequantize(output, GetChecked<T>(n.input, bufs), q.scale, q.zero_point,
                              Count(n.input));
  });
}

// The input side may have a scale per channel, while the output side must have exactly one scale.
// Both sides use a single zero point. Input scales therefore get separate type and count checks
// instead of CheckScaleAndZeroPoint.
RequantizeImpl::RequantizeImpl(const ir::Requantize& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point,
                      &node.output_scale, &node.output_zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckType(node.input_scale, ir::DataType::Float32);
  CheckScalar(node.input_zero_point, ir::DataType::Int32);
  CheckScaleAndZeroPoint(node.output_scale, node.output_zero_point);
  RUVO_CHECK_INPUT_OP(node.output_scale.shape.size, ==, 1, "Output scale should be a scalar");
  RUVO_CHECK_INPUT_OP(node.input_scale.shape.size, >=, 1,
                      "Requantize " << node.output.id << " has no input scale");
  using ir::DataType;
  const DataType i = node.input.type, o = node.output.type;
  // Five pairs are supported: Int32 to UInt8, Int8 or Int32, Int8 to Int8, and UInt8 to Int32.
  // UInt8 to UInt8 and Int8 to Int32 are refused. Evaluate() has one branch for each accepted
  // pair, so the two lists have to change together.
  RUVO_CHECK_INPUT((i == DataType::Int32 && (o == DataType::UInt8 || o == DataType::Int32 ||
                                             o == DataType::Int8)) ||
                       (i == DataType::Int8 && o == DataType::Int8) ||
                       (i == DataType::UInt8 && o == DataType::Int32),
                   "Unsupported combination of in and out dtype: " << static_cast<int>(i) << ", "
                                                                    << static_cast<int>(o));
  // The rank check has to come first, as the next line reads dimension 1 for the channel count.
  // For a 1x16x8x8 input the number of scales is checked against 16.
  CheckRank4(node.input.shape);
  quantized_ops::CheckScaleCount(node.input_scale.shape.size, node.input.shape.shape[1]);
}

// Collects the scales and zero points that do not depend on the element types, then lets the
// branch on the type pair instantiate the kernel through one shared lambda.
void RequantizeImpl::Evaluate() {
  RUVO_CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  RUVO_CHECK_EQ(n.output_scale.shape.size, 1) << "Output scale should be a scalar";
  const float* scales = GetChecked<float>(n.input_scale, bufs);
  const int count = n.input_scale.shape.size;
  RUVO_CHECK_GE(count, 1) << "Requantize " << n.output.id << " has no input scale";
  const int32_t z_in = First<int32_t>(n.input_zero_point, bufs);
  const quantized_ops::QuantParams out = Params(n.output_scale, n.output_zero_point, bufs);
  const void* input = bufs.at(n.input.id);
  // Both element types are deduced from the pointers, so the casts in the branches below decide
  // which kernel runs. A cast that disagrees with the tensor's declared type would make the kernel
  // misread the buffer.
  const auto run = [&](auto* in, auto* o) {
    quantized_ops::Requantize(o, in, scales, z_in, out.scale, out.zero_point, count,
                              n.input.shape);
  };
  using ir::DataType;
  const DataType i = n.input.type, o = n.output.type;
  if (i == DataType::Int32 && o == DataType::UInt8) {
    run(static_cast<const int32_t*>(input), static_cast<uint8_t*>(output_buffer));
  } else if (i == DataType::Int32 && o == DataType::Int32) {
    run(static_cast<const int32_t*>(input), static_cast<int32_t*>(output_buffer));
  } else if (i == DataType::Int32 && o == DataType::Int8) {
    run(static_cast<const int32_t*>(input), static_cast<int8_t*>(output_buffer));
  } else if (i == DataType::Int8 && o == DataType::Int8) {
    run(static_cast<const int8_t*>(input), static_cast<int8_t*>(output_buffer));
  } else if (i == DataType::UInt8 && o == DataType::Int32) {
    run(static_cast<const uint8_t*>(input), static_cast<int32_t*>(output_buffer));
  } else {
    RUVO_INTERNAL() << "Unsupported combination of in and out dtype: " << static_cast<int>(i)
                    << ", " << static_cast<int>(o);
  }
}

namespace {

// Binary quantized operators read lhs and rhs at the same flat index.
template <typename Op>
void CheckBinary(const compile::Relations& rel, const Op& node) {
  // All eight operands are checked together: the two tensors and the scale and zero point of lhs,
  // rhs and output.
  CheckOperands(rel, {&node.lhs, &node.rhs, &node.lhs_scale, &node.lhs_zero_point,
                      &node.rhs_scale, &node.rhs_zero_point, &node.output_scale,
                      &node.output_zero_point});
  // The size check is reused for rhs because lhs sets the number of elements visited. With a
  // 1x8x4x4 lhs, rhs needs at least 128 elements; a one-element rhs is refused, as there is no
  // broadcasting here.
  CheckOutputHolds(node.rhs, node.lhs);
  CheckOutputHolds(node.output, node.lhs);
  CheckBytes(node.lhs);
  CheckType(node.rhs, node.lhs.type);
  CheckType(node.output, node.lhs.type);
  CheckRank4(node.lhs.shape);
  CheckScaleAndZeroPoint(node.lhs_scale, node.lhs_zero_point);
  CheckScaleAndZeroPoint(node.rhs_scale, node.rhs_zero_point);
  CheckScaleAndZeroPoint(node.output_scale, node.output_zero_point);
}

// Shared by the quantized add and multiply, which differ only in the kernel. The kernel is called
// with output, lhs and rhs pointers, then the parameters of lhs, rhs and output in that order,
// then the lhs shape. The three parameter sets have the same type, so a swapped pair would still
// compile.
template <typename Op, typename Kernel>
void EvaluateBinary(const Op& n, BufferMap& bufs, void* output, Kernel kernel) {
  const auto l = Params(n.lhs_scale, n.lhs_zero_point, bufs);
  const auto r = Params(n.rhs_scale, n.rhs_zero_point, bufs);
  const auto o = Params(n.output_scale, n.output_zero_point, bufs);
  WithByteType(n.lhs.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    kernel(static_cast<T*>(output), GetChecked<T>(n.lhs, bufs), GetChecked<T>(n.rhs, bufs), l, r,
           o, n.lhs.shape);
  });
}

}  // namespace

QuantizedAddImpl::QuantizedAddImpl(const ir::QuantizedAdd& node, const compile::Relations& rel,
                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckBinary(rel, node);
}

void QuantizedAddImpl::Evaluate() {
  // The generic lambda stands in for the kernel because a function template cannot itself be
  // passed as an argument; the element type is deduced once EvaluateBinary has picked T.
  EvaluateBinary(n, bufs, output_buffer, [](auto... args) { quantized_ops::QuantizedAdd(args...); });
}

QuantizedMulImpl::QuantizedMulImpl(const ir::QuantizedMul& node, const compile::Relations& rel,
                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckBinary(rel, node);
}

void QuantizedMulImpl::Evaluate() {
  EvaluateBinary(n, bufs, output_buffer, [](auto... args) { quantized_ops::QuantizedMul(args...); });
}

namespace {

// Covers what the one-input quantized operators have in common. Input and output share one byte
// type but have separate scales and zero points. Rank is left open, since leaky ReLU needs only an
// element count.
template <typename Op>
void CheckUnary(const compile::Relations& rel, const Op& node) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point, &node.output_scale,
                      &node.output_zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckBytes(node.input);
  CheckType(node.output, node.input.type);
  CheckScaleAndZeroPoint(node.input_scale, node.input_zero_point);
  CheckScaleAndZeroPoint(node.output_scale, node.output_zero_point);
}

// Hard-swish and SiLU walk their input as a rank-4 tensor.
template <typename Op>
void CheckUnary4d(const compile::Relations& rel, const Op& node) {
  CheckUnary(rel, node);
  CheckRank4(node.input.shape);
}

}  // namespace

LeakyReLUImpl::LeakyReLUImpl(const ir::LeakyReLU& node, const compile::Relations& rel,
                             BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckUnary(rel, node);
}

// Works on a flat count, so a tensor of whatever rank passes through. The slope comes from the
// node itself and is not a tensor operand.
void LeakyReLUImpl::Evaluate() {
  const auto in = Params(n.input_scale, n.input_zero_point, bufs);
  const auto out = Params(n.output_scale, n.output_zero_point, bufs);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    quantized_ops::QuantizedLeakyRelu(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs),
                                      Count(n.input), in, out, n.negative_slope);
  });
}

HSwishImpl::HSwishImpl(const ir::HSwish& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckUnary4d(rel, node);
}

// Passes the input shape where leaky ReLU passes a count, which is why the constructor uses the
// rank-4 form of the check.
void HSwishImpl::Evaluate() {
  const auto in = Params(n.input_scale, n.input_zero_point, bufs);
  const auto out = Params(n.output_scale, n.output_zero_point, bufs);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    quantized_ops::QuantizedHardSwish(static_cast<T*>(output_buffer),
                                      GetChecked<T>(n.input, bufs), n.input.shape, in, out);
  });
}

// The sigmoid has a scale and zero point of its own besides those of input and output. The common
// check does not know these two operands, so they are checked separately here.
SiLUImpl::SiLUImpl(const ir::SiLU& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckUnary4d(rel, node);
  CheckOperands(rel, {&node.sigmoid_scale, &node.sigmoid_zero_point});
  CheckScaleAndZeroPoint(node.sigmoid_scale, node.sigmoid_zero_point);
}

void SiLUImpl::Evaluate() {
  const auto in = Params(n.input_scale, n.input_zero_point, bufs);
  const auto sigmoid = Params(n.sigmoid_scale, n.sigmoid_zero_point, bufs);
  const auto out = Params(n.output_scale, n.output_zero_point, bufs);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    // The parameter sets go in the order input, sigmoid, output. They have the same type, so the
    // compiler would not notice if two were exchanged.
    quantized_ops::QuantizedSiLU(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs),
                                 n.input.shape, in, sigmoid, out);
  });
}

// Pooling picks the largest stored value and does not rescale it, so the node's scales play no
// part and input and output must have the same byte type. Ranks are checked before the dimensions
// are compared.
MaxPool2dQtzImpl::MaxPool2dQtzImpl(const ir::MaxPool2d& node, const compile::Relations& rel,
                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckBytes(node.input);
  CheckType(node.output, node.input.type);
  CheckRank4(node.input.shape);
  CheckRank4(node.output.shape);
  const auto& in = node.input.shape.shape;
  const auto& out = node.output.shape.shape;
  RUVO_CHECK_INPUT(in[0] == out[0] && in[1] == out[1],
                   "max pooling " << node.output.id << " keeps batch and channels");
  // A stride or kernel extent of zero would give windows that do not advance or contain nothing,
  // so zero is refused for these, while zero padding is the ordinary case.
  RUVO_CHECK_INPUT(node.kernel_height > 0 && node.kernel_width > 0 && node.strides.h > 0 &&
                       node.strides.w > 0 && node.padding.top >= 0 && node.padding.left >= 0,
                   "max pooling " << node.output.id
                                  << ": kernel and strides must be positive, padding not negative");
}

void MaxPool2dQtzImpl::Evaluate() {
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    // The whole node is passed on because the kernel takes its window, strides, padding and shapes
    // from it.
    MaxPool2dQuantized(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs), n);
  });
}

// Batch and channel counts must agree, as only height and width are resized. The method name is
// checked here so that an unknown one fails at binding.
UpsamplingImpl::UpsamplingImpl(const ir::Upsampling& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point});
  CheckBytes(node.input);
  CheckType(node.output, node.input.type);
  CheckRank4(node.input.shape);
  CheckRank4(node.output.shape);
  const auto& in = node.input.shape.shape;
  const auto& out = node.output.shape.shape;
  RUVO_CHECK_INPUT(in[0] == out[0] && in[1] == out[1],
                   "upsampling " << node.output.id << " keeps batch and channels");
  const std::string& method = node.method;
  RUVO_CHECK_INPUT(method == "nearest_neighbor" || method == "bilinear" || method == "linear",
                   "Unknown upsampling method: " << method);
  CheckType(node.input_scale, ir::DataType::Float32);
  CheckType(node.input_zero_point, ir::DataType::Int32);
}

// Derives one factor for rows from dimension 2 and one for columns from dimension 3, so height and
// width may be resized by different amounts. The coordinate mode goes into both factors and again
// into the kernel, and the two uses have to agree.
void UpsamplingImpl::Evaluate() {
  const auto& in = n.input.shape.shape;
  const auto& out = n.output.shape.shape;
  RUVO_CHECK(in.size() == 4 && out.size() == 4) << "Only 4 dim output supported";
  const std::string& mode = n.coordinate_transformation_mode;
  const float row_scale = quantized_ops::UpsamplingScale(in[2], out[2], mode);
  const float col_scale = quantized_ops::UpsamplingScale(in[3], out[3], mode);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    // The scale and zero point are looked up with their expected types, but the results are
    // dropped: the kernel is not given them, and the output keeps the input's byte type.
    GetChecked<float>(n.input_scale, bufs);
    GetChecked<int32_t>(n.input_zero_point, bufs);
    quantized_ops::Upsampling(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs),
                              n.input.shape, n.output.shape, row_scale, col_scale, mode, n.method);
  });
}

namespace {

// Pairs each input buffer with a pointer to its tensor, from which the kernel can read that
// input's shape. The pointers refer to elements of the node's own list, so they stay valid for the
// duration of the call.
template <typename T>
void EvaluateCatImpl(const ir::Concatenate& n, BufferMap& bufs, void* output) {
  std::vector<ConcatInput<T>> inputs;
  inputs.reserve(n.inputs.size());
  for (const ir::Tensor& t : n.inputs) inputs.push_back({GetChecked<T>(t, bufs), &t});
  Concatenate(static_cast<T*>(output), inputs, n.output.shape);
}

// Every input and the output in one type (float, or one 8-bit type), all of
// rank 4 with the output's batch, height and width, their channels adding up
// to the output's: the copy reads and writes them as one block per batch item.
void CheckConcatenate(const compile::Relations& rel, const ir::Concatenate& node, bool fp) {
  const ir::Tensor& out = node.output;
  RUVO_CHECK_INPUT(!node.inputs.empty(), "concatenation " << out.id << " has no input");
  if (fp) {
    CheckType(out, ir::DataType::Float32);
  } else {
    CheckBytes(out);
  }
  CheckRank4(out.shape);
  // The sum is kept in 64 bits so that many large channel counts cannot overflow it and happen to
  // match the output. Inputs of 1x16x20x20 and 1x48x20x20 add up to 64 and fit a 1x64x20x20
  // output.
  int64_t depth = 0;
  for (const ir::Tensor& t : node.inputs) {
    CheckOperand(rel, t);
    CheckType(t, out.type);
    // Must precede the comparison below, which reads dimensions 0, 2 and 3 of this input without a
    // bounds check.
    CheckRank4(t.shape);
    const auto& d = t.shape.shape;
    RUVO_CHECK_INPUT(d[0] == out.shape.shape[0] && d[2] == out.shape.shape[2] &&
                         d[3] == out.shape.shape[3],
                     "concatenated tensor " << t.id << " has another batch, height or width than "
                                            << out.id);
    depth += d[1];
  }
  RUVO_CHECK_INPUT_OP(depth, ==, int64_t{out.shape.shape[1]},
                      "concatenation " << out.id << " channels do not add up");
}

}  // namespace

ConcatenateImpl::ConcatenateImpl(const ir::Concatenate& node, const compile::Relations& rel,
                                 BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckConcatenate(rel, node, false);
}

void ConcatenateImpl::Evaluate() {
  RUVO_CHECK(!n.inputs.empty()) << "concatenation " << n.output.id << " has no input";
  // The first input's type can stand for the whole list because the constructor required each
  // input to have the output's type. The list must not be empty, or front() would be undefined.
  WithByteType(n.inputs.front().type, [&](auto* tag) {
    EvaluateCatImpl<Elem<decltype(tag)>>(n, bufs, output_buffer);
  });
}

ConcatenateFpImpl::ConcatenateFpImpl(const ir::Concatenate& node, const compile::Relations& rel,
                                     BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckConcatenate(rel, node, true);
}

// Needs no type dispatch, since the constructor has already required Float32 for the output and
// the inputs.
void ConcatenateFpImpl::Evaluate() { EvaluateCatImpl<float>(n, bufs, output_buffer); }

}  // namespace ruvo::execute::interpreter

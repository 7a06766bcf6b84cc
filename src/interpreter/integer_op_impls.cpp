#include "interpreter/integer_op_impls.h"

#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <glog/logging.h>

#include "interpreter/concatenate.h"
#include "interpreter/integer_arith.h"
#include "interpreter/quantized_elementwise.h"
#include "interpreter/quantized_operands.h"
#include "interpreter/quantized_ops.h"
#include "interpreter/quantized_pooling.h"
#include "interpreter/quantized_upsampling.h"
#include "interpreter/typed_kernels.h"

namespace ruvo::execute::interpreter {
namespace {

// Fatal unless the output holds at least as many elements as `input`.
void CheckOutputHolds(const ir::Tensor& output, const ir::Tensor& input) {
  CHECK(output.shape.size >= input.shape.size)
      << "operator " << output.id << " has fewer output elements than " << input.id;
}

uint64_t Count(const ir::Tensor& t) {
  CHECK_GE(t.shape.size, 0) << "tensor " << t.id << " has a negative size";
  return static_cast<uint64_t>(t.shape.size);
}

template <typename T>
using Elem = std::remove_pointer_t<T>;

}  // namespace

ClipImpl::ClipImpl(const ir::Clip& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckOutputHolds(node.output, node.input);
  CheckType(node.output, node.input.type);
}

void ClipImpl::Evaluate() {
  const auto clip = [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    T lo, hi;
    if constexpr (std::is_floating_point_v<T>) {
      lo = n.min;
      hi = n.max;
    } else {
      lo = SaturatingTruncate<T>(n.min);
      hi = SaturatingTruncate<T>(n.max);
    }
    Clip<T>(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs), Count(n.input), lo, hi);
  };
  switch (n.input.type) {
    case ir::DataType::UInt8: return clip(static_cast<uint8_t*>(nullptr));
    case ir::DataType::Int8: return clip(static_cast<int8_t*>(nullptr));
    case ir::DataType::Int32: return clip(static_cast<int32_t*>(nullptr));
    case ir::DataType::Float32: return clip(static_cast<float*>(nullptr));
  }
  LOG(FATAL) << "Unsupported dtype: " << static_cast<int>(n.input.type);
}

CastImpl::CastImpl(const ir::Cast& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckOutputHolds(node.output, node.input);
}

void CastImpl::Evaluate() {
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  const ir::DataType in = n.input.type, out = n.output.type;
  const void* input = bufs.at(n.input.id);
  if (in == ir::DataType::UInt8 && out == ir::DataType::Int32) {
    Cast(static_cast<int32_t*>(output_buffer), static_cast<const uint8_t*>(input), Count(n.input));
  } else if (in == ir::DataType::Int32 && out == ir::DataType::UInt8) {
    Cast(static_cast<uint8_t*>(output_buffer), static_cast<const int32_t*>(input), Count(n.input));
  } else {
    LOG(FATAL) << "Unsupported combination of in and out dtype: " << static_cast<int>(in) << ", "
               << static_cast<int>(out);
  }
}

PadImpl::PadImpl(const ir::Pad& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
  CheckType(node.output, node.input.type);
}

void PadImpl::Evaluate() {
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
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
  LOG(FATAL) << "Unsupported dtype: " << static_cast<int>(n.input.type);
}

QuantizeImpl::QuantizeImpl(const ir::Quantize& node, const compile::Relations& rel,
                           BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.scale, &node.zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckType(node.input, ir::DataType::Float32);
  CheckType(node.scale, ir::DataType::Float32);
}

void QuantizeImpl::Evaluate() {
  const float* input = GetChecked<float>(n.input, bufs);
  const float* scales = GetChecked<float>(n.scale, bufs);
  const int32_t zp = First<int32_t>(n.zero_point, bufs);
  const int count = n.scale.shape.size;
  CHECK_GE(count, 1) << "Quantize " << n.output.id << " has no scale";
  const auto quantize = [&](auto* out) {
    quantized_ops::Quantize(out, input, scales, zp, count, n.axis, n.input.shape);
  };
  switch (n.output.type) {
    case ir::DataType::UInt8: return quantize(static_cast<uint8_t*>(output_buffer));
    case ir::DataType::Int8: return quantize(static_cast<int8_t*>(output_buffer));
    case ir::DataType::Int32: return quantize(static_cast<int32_t*>(output_buffer));
    default: break;
  }
  LOG(FATAL) << "Unsupported out dtype: " << static_cast<int>(n.output.type);
}

DequantizeImpl::DequantizeImpl(const ir::Dequantize& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckType(node.output, ir::DataType::Float32);
}

void DequantizeImpl::Evaluate() {
  CHECK_EQ(n.input_scale.shape.size, 1) << "Per channel dequantize not supported";
  const quantized_ops::QuantParams q = Params(n.input_scale, n.input_zero_point, bufs);
  float* output = GetChecked<float>(n.output, bufs);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    quantized_ops::Dequantize(output, GetChecked<T>(n.input, bufs), q.scale, q.zero_point,
                              Count(n.input));
  });
}

RequantizeImpl::RequantizeImpl(const ir::Requantize& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point,
                      &node.output_scale, &node.output_zero_point});
  CheckOutputHolds(node.output, node.input);
  CheckType(node.input_scale, ir::DataType::Float32);
}

void RequantizeImpl::Evaluate() {
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  CHECK_EQ(n.output_scale.shape.size, 1) << "Output scale should be a scalar";
  const float* scales = GetChecked<float>(n.input_scale, bufs);
  const int count = n.input_scale.shape.size;
  CHECK_GE(count, 1) << "Requantize " << n.output.id << " has no input scale";
  const int32_t z_in = First<int32_t>(n.input_zero_point, bufs);
  const quantized_ops::QuantParams out = Params(n.output_scale, n.output_zero_point, bufs);
  const void* input = bufs.at(n.input.id);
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
    LOG(FATAL) << "Unsupported combination of in and out dtype: " << static_cast<int>(i) << ", "
               << static_cast<int>(o);
  }
}

namespace {

// Binary quantized operators read lhs and rhs at the same flat index.
template <typename Op>
void CheckBinary(const compile::Relations& rel, const Op& node) {
  CheckOperands(rel, {&node.lhs, &node.rhs, &node.lhs_scale, &node.lhs_zero_point,
                      &node.rhs_scale, &node.rhs_zero_point, &node.output_scale,
                      &node.output_zero_point});
  CheckOutputHolds(node.rhs, node.lhs);
  CheckOutputHolds(node.output, node.lhs);
}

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

template <typename Op>
void CheckUnary(const compile::Relations& rel, const Op& node) {
  CheckOperands(rel, {&node.input, &node.input_scale, &node.input_zero_point, &node.output_scale,
                      &node.output_zero_point});
  CheckOutputHolds(node.output, node.input);
}

}  // namespace

LeakyReLUImpl::LeakyReLUImpl(const ir::LeakyReLU& node, const compile::Relations& rel,
                             BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckUnary(rel, node);
}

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
  CheckUnary(rel, node);
}

void HSwishImpl::Evaluate() {
  const auto in = Params(n.input_scale, n.input_zero_point, bufs);
  const auto out = Params(n.output_scale, n.output_zero_point, bufs);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    quantized_ops::QuantizedHardSwish(static_cast<T*>(output_buffer),
                                      GetChecked<T>(n.input, bufs), n.input.shape, in, out);
  });
}

SiLUImpl::SiLUImpl(const ir::SiLU& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckUnary(rel, node);
  CheckOperands(rel, {&node.sigmoid_scale, &node.sigmoid_zero_point});
}

void SiLUImpl::Evaluate() {
  const auto in = Params(n.input_scale, n.input_zero_point, bufs);
  const auto sigmoid = Params(n.sigmoid_scale, n.sigmoid_zero_point, bufs);
  const auto out = Params(n.output_scale, n.output_zero_point, bufs);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    quantized_ops::QuantizedSiLU(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs),
                                 n.input.shape, in, sigmoid, out);
  });
}

MaxPool2dQtzImpl::MaxPool2dQtzImpl(const ir::MaxPool2d& node, const compile::Relations& rel,
                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
}

void MaxPool2dQtzImpl::Evaluate() {
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    MaxPool2dQuantized(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs), n);
  });
}

UpsamplingImpl::UpsamplingImpl(const ir::Upsampling& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, node.input);
}

void UpsamplingImpl::Evaluate() {
  const auto& in = n.input.shape.shape;
  const auto& out = n.output.shape.shape;
  CHECK(in.size() == 4 && out.size() == 4) << "Only 4 dim output supported";
  const std::string& mode = n.coordinate_transformation_mode;
  const float row_scale = quantized_ops::UpsamplingScale(in[2], out[2], mode);
  const float col_scale = quantized_ops::UpsamplingScale(in[3], out[3], mode);
  WithByteType(n.input.type, [&](auto* tag) {
    using T = Elem<decltype(tag)>;
    GetChecked<float>(n.input_scale, bufs);
    GetChecked<int32_t>(n.input_zero_point, bufs);
    quantized_ops::Upsampling(static_cast<T*>(output_buffer), GetChecked<T>(n.input, bufs),
                              n.input.shape, n.output.shape, row_scale, col_scale, mode, n.method);
  });
}

namespace {

template <typename T>
void EvaluateCatImpl(const ir::Concatenate& n, BufferMap& bufs, void* output) {
  std::vector<ConcatInput<T>> inputs;
  inputs.reserve(n.inputs.size());
  for (const ir::Tensor& t : n.inputs) inputs.push_back({GetChecked<T>(t, bufs), &t});
  Concatenate(static_cast<T*>(output), inputs, n.output.shape);
}

// Every input and the output in one element width: the copy reads and
// writes them as one type.
void CheckConcatenate(const compile::Relations& rel, const ir::Concatenate& node, bool fp) {
  for (const ir::Tensor& t : node.inputs) {
    CheckOperand(rel, t);
    if (fp) CheckType(t, ir::DataType::Float32);
  }
  if (fp) CheckType(node.output, ir::DataType::Float32);
}

}  // namespace

ConcatenateImpl::ConcatenateImpl(const ir::Concatenate& node, const compile::Relations& rel,
                                 BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckConcatenate(rel, node, false);
}

void ConcatenateImpl::Evaluate() {
  CHECK(!n.inputs.empty()) << "concatenation " << n.output.id << " has no input";
  WithByteType(n.inputs.front().type, [&](auto* tag) {
    EvaluateCatImpl<Elem<decltype(tag)>>(n, bufs, output_buffer);
  });
}

ConcatenateFpImpl::ConcatenateFpImpl(const ir::Concatenate& node, const compile::Relations& rel,
                                     BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckConcatenate(rel, node, true);
}

void ConcatenateFpImpl::Evaluate() { EvaluateCatImpl<float>(n, bufs, output_buffer); }

}  // namespace ruvo::execute::interpreter

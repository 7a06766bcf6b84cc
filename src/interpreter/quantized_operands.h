#pragma once
// Reading the quantisation tensors of a bound operator: scalars are the first
// element of their tensor, per-channel lists the whole tensor.

#include <type_traits>
#include <vector>

#include "interpreter/interpreter_op.h"
#include "interpreter/quantized_elementwise.h"
#include "ir/internal_check.h"

namespace ruvo::execute::interpreter {

// The data type whose arrays hold T.
template <typename T>
constexpr ir::DataType DataTypeOf() {
  if constexpr (std::is_same_v<T, float>) return ir::DataType::Float32;
  if constexpr (std::is_same_v<T, int32_t>) return ir::DataType::Int32;
  if constexpr (std::is_same_v<T, int8_t>) return ir::DataType::Int8;
  if constexpr (std::is_same_v<T, uint8_t>) return ir::DataType::UInt8;
}

// Throws std::invalid_argument unless `t` has the given type.
void CheckType(const ir::Tensor& t, ir::DataType type);

// The first value of `t`'s buffer; refused when the tensor holds none or has
// another type than T.
template <typename T>
T First(const ir::Tensor& t, BufferMap& bufs) {
  CheckType(t, DataTypeOf<T>());
  RUVO_CHECK_GE(t.shape.size, 1) << "tensor " << t.id << " holds no value";
  return *GetChecked<T>(t, bufs);
}

// The values of a quantisation tensor known at binding: T is float (a
// FloatVecConstant) or int32_t (an Int32VecConstant). Throws
// std::invalid_argument when another kind of node produces `t`, when `t` has
// another type or holds no value.
template <typename T>
std::vector<T> ConstantValues(const compile::Relations& rel, const ir::Tensor& t);

// Every value of a Float32 tensor, widened to double.
std::vector<double> Scales(const ir::Tensor& t, BufferMap& bufs);

// A (scale, zero point) pair read from its two tensors.
quantized_ops::QuantParams Params(const ir::Tensor& scale, const ir::Tensor& zero_point,
                                  BufferMap& bufs);

// Calls f with a null pointer of the 8-bit element type: signed for Int8, else
// unsigned.
template <typename F>
void WithByteType(ir::DataType type, F&& f) {
  if (type == ir::DataType::Int8) {
    f(static_cast<int8_t*>(nullptr));
  } else {
    f(static_cast<uint8_t*>(nullptr));
  }
}

// Calls CheckOperand for every tensor.
void CheckOperands(const compile::Relations& rel, std::initializer_list<const ir::Tensor*> tensors);

}  // namespace ruvo::execute::interpreter

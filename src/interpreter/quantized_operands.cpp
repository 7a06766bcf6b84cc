/*
 * Fetches quantisation parameters from two sources: buffers that exist at run time, and constant
 * nodes already known at binding. Each reader checks a tensor's type and that it holds a value
 * before touching the data, so callers may index element 0 of a returned list.
 */
#include "interpreter/quantized_operands.h"

#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {

void CheckType(const ir::Tensor& t, ir::DataType type) {
  RUVO_CHECK_INPUT(t.type == type, "tensor " << t.id << " has type " << static_cast<int>(t.type)
                                             << ", expected " << static_cast<int>(type));
}

std::vector<double> Scales(const ir::Tensor& t, BufferMap& bufs) {
  CheckType(t, ir::DataType::Float32);
  RUVO_CHECK_INPUT_OP(t.shape.size, >=, 1, "tensor " << t.id << " holds no value");
  const float* values = GetChecked<float>(t, bufs);
  return std::vector<double>(values, values + t.shape.size);
}

// The braces evaluate left to right, so a bad scale tensor is reported before a bad zero point.
quantized_ops::QuantParams Params(const ir::Tensor& scale, const ir::Tensor& zero_point,
                                  BufferMap& bufs) {
  return {First<float>(scale, bufs), First<int32_t>(zero_point, bufs)};
}

template <typename T>
std::vector<T> ConstantValues(const compile::Relations& rel, const ir::Tensor& t) {
  using Constant = std::conditional_t<std::is_same_v<T, float>, ir::FloatVecConstant, ir::Int32VecConstant>;
  CheckOperand(rel, t);
  CheckType(t, DataTypeOf<T>());
  RUVO_CHECK_INPUT_OP(t.shape.size, >=, 1, "tensor " << t.id << " holds no value");
  // The lookup yields null when the producing node is of another kind, which the next check
  // reports.
  const auto* constant = rel.ops.at(t.id).get<Constant>();
  RUVO_CHECK_INPUT(constant != nullptr, "tensor " << t.id << " must be produced by a "
                                                  << (std::is_same_v<T, float> ? "FloatVecConstant"
                                                                               : "Int32VecConstant"));
  // The constant may hold more values than the shape and the extra ones are dropped: 6 values
  // under a shape of 4 return the first 4. With fewer, the range copied below would run past the
  // data.
  RUVO_CHECK_INPUT(constant->data.size() >= static_cast<size_t>(t.shape.size),
                   "Constant " << t.id << " holds fewer values than its shape");
  return {constant->data.begin(), constant->data.begin() + t.shape.size};
}

template std::vector<float> ConstantValues<float>(const compile::Relations&, const ir::Tensor&);
template std::vector<int32_t> ConstantValues<int32_t>(const compile::Relations&, const ir::Tensor&);

// Pointers are taken because an initializer_list cannot hold references; each is dereferenced, so
// none may be null.
void CheckOperands(const compile::Relations& rel,
                   std::initializer_list<const ir::Tensor*> tensors) {
  for (const ir::Tensor* t : tensors) CheckOperand(rel, *t);
}

}  // namespace ruvo::execute::interpreter

#include "interpreter/quantized_operands.h"

namespace ruvo::execute::interpreter {

void CheckType(const ir::Tensor& t, ir::DataType type) {
  CHECK(t.type == type) << "tensor " << t.id << " has type " << static_cast<int>(t.type)
                        << ", expected " << static_cast<int>(type);
}

std::vector<double> Scales(const ir::Tensor& t, BufferMap& bufs) {
  CheckType(t, ir::DataType::Float32);
  CHECK_GE(t.shape.size, 1) << "tensor " << t.id << " holds no value";
  const float* values = GetChecked<float>(t, bufs);
  return std::vector<double>(values, values + t.shape.size);
}

quantized_ops::QuantParams Params(const ir::Tensor& scale, const ir::Tensor& zero_point,
                                  BufferMap& bufs) {
  return {First<float>(scale, bufs), First<int32_t>(zero_point, bufs)};
}

void CheckOperands(const compile::Relations& rel,
                   std::initializer_list<const ir::Tensor*> tensors) {
  for (const ir::Tensor* t : tensors) CheckOperand(rel, *t);
}

}  // namespace ruvo::execute::interpreter

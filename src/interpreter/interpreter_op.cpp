/*
 * Binds a node to the raw addresses of its arrays and computes the constant nodes. Binding copies
 * addresses out of the shared map, so an array replaced afterwards leaves the operator on the old
 * address. Constants check width and count when constructed, and evaluation relies on that to copy
 * without checking again.
 */
#include "interpreter/interpreter_op.h"

#include <cstring>
#include <stdexcept>

#include "interpreter/execute_util.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {

InterpreterOpImpl::InterpreterOpImpl(const std::string& output_name,
                                     const compile::Relations& rel, BufferMap& buffers)
    : output_id(output_name) {
  const auto out = buffers.find(output_name);
  RUVO_CHECK_INPUT(out != buffers.end(), "Could not find output " << output_name << " in buffers");
  output_buffer = out->second;
  // The output sits in the same map as the inputs, which is why ReadsArray has to exclude
  // output_id.
  bufs.emplace(output_name, output_buffer);
  if (const auto* inputs = rel.inputs.find(output_name)) {
    for (const auto& ins : *inputs) {
      const auto in = buffers.find(ins);
      RUVO_CHECK_INPUT(in != buffers.end(), "Could not find input " << ins << " in buffers");
      void* ptr = in->second;
      // A node that reads one tensor twice keeps a single entry, because emplace ignores the
      // second.
      bufs.emplace(ins, RUVO_CHECK_NOTNULL(ptr));
    }
  }
  const ir::Tensor& output = rel.ops.at(output_name).Visit(compile::GetTensor{});
  output_shape = output.shape;
  output_dtype = output.type;
}

void CheckOperand(const compile::Relations& rel, const ir::Tensor& operand) {
  const ir::InternalOperator* producer = rel.ops.find(operand.id);
  if (producer == nullptr) {
    throw std::invalid_argument("No node produces tensor " + operand.id);
  }
  const ir::Tensor& produced = producer->Visit(compile::GetTensor{});
  if (produced.type != operand.type || produced.shape != operand.shape) {
    throw std::invalid_argument("Tensor " + operand.id +
                                " is read with another type or shape than it is produced with");
  }
}

template <typename Op>
VecConstantImpl<Op>::VecConstantImpl(const Op& node, const compile::Relations& rel,
                                     BufferMap& buffers)
    : InterpreterOpImpl_<Op>(node, rel, buffers) {
  using Value = typename decltype(node.data)::value_type;
  // Only widths are compared, since Evaluate copies raw bytes at sizeof(Value) per element.
  if (GetNumBytes(node.output.type) != sizeof(Value)) {
    throw std::invalid_argument("Constant " + node.output.id + " holds values of another width than its type");
  }
  if (node.output.shape.size < 0 || node.data.size() < static_cast<size_t>(node.output.shape.size)) {
    throw std::invalid_argument("Constant " + node.output.id + " holds fewer values than its shape");
  }
}

template <typename Op>
void VecConstantImpl<Op>::Evaluate() {
  if (copied_ && !exposed_) return;
  const auto& data = this->n.data;
  const auto count = static_cast<size_t>(this->n.output.shape.size);
  // The shape sets the length, so surplus values are ignored: 10 elements of a 12-value int32
  // record copy 40 bytes.
  if (count > 0) std::memcpy(this->output_buffer, data.data(), count * sizeof(data[0]));
  copied_ = true;
}

// The member templates are defined in this source file, so another record type needs its own
// instantiation here to link.
template class VecConstantImpl<ir::FloatVecConstant>;
template class VecConstantImpl<ir::Int8VecConstant>;
template class VecConstantImpl<ir::Int32VecConstant>;

}  // namespace ruvo::execute::interpreter

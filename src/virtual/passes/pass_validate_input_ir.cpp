/*
 * Checks the module's single function and returns it unchanged, reporting a broken rule through
 * CheckIr. For each operator it checks shapes first, then constant lengths and concatenations,
 * then that producers exist, and last that tensor types agree with them. The order matters, as
 * later checks index dims and look up producers that earlier ones have confirmed.
 */
#include "virtual/passes/pass_validate_input_ir.h"

#include <array>
#include <cstdint>
#include <type_traits>

#include "ir/internal_check.h"
#include "ir/ir_check.h"
#include "ir/relations.h"
#include "virtual/rewrite/tensor_input_visitor.h"

namespace ruvo::compile {
namespace {

// Later code sizes buffers by `size` and indexes them by the dims, so the two
// must agree; it also picks element types by the type's value.
void CheckShape(const ir::Tensor& t) {
  CheckIr(ir::IsKnownType(t.type), "tensor type is one of the four",
          "Tensor " + t.id + " has the unknown data type " +
              std::to_string(static_cast<int32_t>(t.type)));
  int64_t elements = 1;
  bool consistent = true;
  for (const int32_t dim : t.shape.shape) {
    // The division tests for overflow before multiplying. For dims {65536, 32768}, elements is
    // 65536 at the second dim and INT32_MAX / 32768 is 65535, so the shape is refused. A zero dim
    // makes the product 0, and a shape without dims must have size 1.
    if (dim < 0 || (dim > 0 && elements > INT32_MAX / dim)) {
      consistent = false;
      break;
    }
    elements *= dim;
  }
  CheckIr(consistent && elements == t.shape.size, "tensor size == product of its dims",
          "Shape of tensor " + t.id + " does not match its size " + std::to_string(t.shape.size));
}

// A constant must hold exactly the values its tensor promises.
void CheckConstantValues(const ir::InternalOperator& node) {
  // Expects the output shape to have passed CheckShape, since a negative size would turn into a
  // huge count in the cast.
  node.Visit([](const auto& op) {
    using T = std::decay_t<decltype(op)>;
    if constexpr (std::is_same_v<T, ir::FloatVecConstant> ||
                  std::is_same_v<T, ir::Int32VecConstant> ||
                  std::is_same_v<T, ir::Int8VecConstant>) {
      CheckIr(op.data.size() == static_cast<size_t>(op.output.shape.size),
              "constant value count == tensor size",
              "Constant " + op.output.id + " holds " + std::to_string(op.data.size()) +
                  " values for a tensor of size " + std::to_string(op.output.shape.size));
    }
    // Every other node computes its values; there is nothing stored to count.
  });
}

class IrChecker {
 public:
  // Compares one dimension of two tensors. The check on dim guards the name table; that both
  // tensors have this many dims is up to the caller.
  static void CheckTensorTile(const ir::Tensor& a, const ir::Tensor& b, size_t dim) {
    RUVO_CHECK(dim < 4);
    static const std::array<const char*, 4> kDimNames = {"batch", "channel", "height", "width"};
    CheckIrEq(a.shape.shape[dim], b.shape.shape[dim], "a.shape.shape[dim] == b.shape.shape[dim]",
              std::string("Shape validation failed. Tensor ") + kDimNames[dim] +
                  " dimension does not match between '" + a.id + "' and '" + b.id + "'");
  }

  // The joined axis is always the channel axis, whatever the node's axis says.
  static void CheckConcat(const ir::Concatenate& op) {
    // Inputs [1, 16, 8, 8] and [1, 32, 8, 8] need an output of [1, 48, 8, 8]: channels add up,
    // while batch, height and width match for each input. Element types must be equal as well.
    const ir::Tensor& out = op.output;
    CheckFourDims(out);
    uint64_t depth = 0;
    for (const auto& in : op.inputs) {
      CheckFourDims(in);
      depth += static_cast<uint64_t>(in.shape.shape[1]);  // non-negative: shapes are checked
      for (const size_t dim : {0, 2, 3}) CheckTensorTile(out, in, dim);
      CheckIr(out.type == in.type, "a.type == b.type",
              "Type validation failed. Tensor " + out.id + " does not match with " + in.id);
    }
    CheckIrEq(depth, static_cast<uint64_t>(out.shape.shape[1]), "depth == out.shape.shape[1]",
              "Concat depth does not match between inputs and output");
  }

 private:
  // Must run before any dim is indexed, since CheckShape accepts any number of dims.
  static void CheckFourDims(const ir::Tensor& t) {
    CheckIr(t.shape.shape.size() >= 4, "t.shape.shape.size() >= 4",
            "Concat tensor " + t.id + " must have batch, channel, height and width dimensions");
  }
};

}  // namespace

ir::InternalModule PassValidateInputIr(ir::InternalModule mod) {
  // Comes first because the next line dereferences begin().
  CheckSingleFunction(mod);
  const Relations rel(mod.functions.begin()->second);

  const TensorInputDataVisitor shape_visitor([](ir::Tensor& t) { CheckShape(t); });
  const TensorInputDataVisitor producer_visitor([&rel](ir::Tensor& in_tensor) {
    CheckIr(rel.ops.count(in_tensor.id) != 0, "rel.ops.count(in_tensor.id)",
            "Input tensor producer of " + in_tensor.id + " does not exist in the graph");
  });
  // Uses at() on the producer, so it must run after producer_visitor has found each of these
  // tensors.
  const TensorInputDataVisitor type_visitor([&rel](ir::Tensor& in_tensor) {
    CheckIr(in_tensor.type == rel.ops.at(in_tensor.id).Visit(GetTensor{}).type,
            "in_tensor.type == rel.ops.at(in_tensor.id).Visit(GetTensor{}).type",
            "Mismatch tensor types at id " + in_tensor.id);
  });

  for (const auto& id : rel.SortedOpIds()) {
    const ir::InternalOperator& node = rel.ops.at(id);
    // An OutputNode holds a list of tensors and not one output of its own, so GetTensor is not
    // applied to it.
    if (!node.is<ir::OutputNode>()) CheckShape(node.Visit(GetTensor{}));
    CheckConstantValues(node);
    // The visitors take tensors by mutable reference, so they run on a copy and the graph behind
    // rel stays constant.
    ir::InternalOperator copy = node;
    copy.Visit(shape_visitor);
    // Runs after shape_visitor, so the channel counts it adds are known to be non-negative.
    if (const auto* concat = node.get<ir::Concatenate>()) IrChecker::CheckConcat(*concat);
    copy.Visit(producer_visitor);
    copy.Visit(type_visitor);
    // Scales and zero points are read from their producers too.
    for (const auto& in : rel.inputs.at(id)) {
      CheckIr(rel.ops.count(in) != 0, "rel.ops.count(in_tensor.id)",
              "Input tensor producer of " + in + " does not exist in the graph");
    }
  }
  return mod;
}

}  // namespace ruvo::compile

/*
 * Maps each operator record to the tensors it reads and hands them to a stored callback one at a
 * time, by mutable reference, so the same walk serves both collecting ids and replacing them. The
 * union's Visit picks the overload from the record's type; single inputs go straight to the
 * callback, fixed groups go through one variadic helper, and lists are looped over. There is no
 * catch-all overload, so a new operator type needs its own line here.
 */
#pragma once
// Applies one callback to the data inputs of any operator (activations,
// weights, biases, the output list of the output node) in record order.
// Scales, zero points and the operator's own output are not data inputs.
// Visit a copy of a node to read its inputs, or a node being rebuilt to
// rewrite them.

#include <functional>
#include <utility>

#include "ir/operator_union.h"

namespace ruvo::compile {

class TensorInputDataVisitor {
 public:
  // The callback must not be empty, since calling an empty std::function throws
  // std::bad_function_call.
  explicit TensorInputDataVisitor(std::function<void(ir::Tensor&)> callback)
      : callback_(std::move(callback)) {}

  // Model inputs and constants read nothing.
  void operator()(const nop::EmptyVariant&) const {}
  void operator()(ir::Var&) const {}
  void operator()(ir::FloatVecConstant&) const {}
  void operator()(ir::Int32VecConstant&) const {}
  void operator()(ir::Int8VecConstant&) const {}

  void operator()(ir::ReLU& op) const { callback_(op.input); }
  void operator()(ir::Quantize& op) const { callback_(op.input); }
  void operator()(ir::Dequantize& op) const { callback_(op.input); }
  void operator()(ir::Clip& op) const { callback_(op.input); }
  void operator()(ir::Requantize& op) const { callback_(op.input); }
  void operator()(ir::Cast& op) const { callback_(op.input); }
  void operator()(ir::Pad& op) const { callback_(op.input); }
  void operator()(ir::Upsampling& op) const { callback_(op.input); }
  void operator()(ir::MaxPool2d& op) const { callback_(op.input); }
  void operator()(ir::LeakyReLU& op) const { callback_(op.input); }
  void operator()(ir::SiLU& op) const { callback_(op.input); }
  void operator()(ir::HSwish& op) const { callback_(op.input); }
  void operator()(ir::AvgPooling2d& op) const { callback_(op.input); }
  void operator()(ir::Mean& op) const { callback_(op.input); }
  void operator()(ir::UpsamplingFp& op) const { callback_(op.input); }
  void operator()(ir::MinMaxObserver& op) const { callback_(op.input); }
  void operator()(ir::MovingAvgObserver& op) const { callback_(op.input); }
  void operator()(ir::HistogramObserver& op) const { callback_(op.input); }
  void operator()(ir::LeakyReLUFp& op) const { callback_(op.input); }
  void operator()(ir::SiLUFp& op) const { callback_(op.input); }
  void operator()(ir::HSwishFp& op) const { callback_(op.input); }
  void operator()(ir::HardTanh& op) const { callback_(op.input); }

  // Both operands are reported even when they name the same tensor, so a callback that counts
  // reads sees two.
  void operator()(ir::AddOp& op) const { Apply(op.lhs, op.rhs); }
  void operator()(ir::QuantizedAdd& op) const { Apply(op.lhs, op.rhs); }
  void operator()(ir::QuantizedMul& op) const { Apply(op.lhs, op.rhs); }

  // The activation comes before the weights; a callback that tells inputs apart by position relies
  // on this order.
  void operator()(ir::Conv2d& op) const { Apply(op.input, op.weights); }
  void operator()(ir::TransConv2d& op) const { Apply(op.input, op.weights); }
  void operator()(ir::QuantizedConv2d& op) const { Apply(op.input, op.weights); }
  void operator()(ir::QuantizedTransConv2d& op) const { Apply(op.input, op.weights); }

  void operator()(ir::BiasAdd& op) const { Apply(op.data, op.bias); }
  void operator()(ir::ActRegular& op) const { Apply(op.input, op.bias); }
  // Both activations come before the bias.
  void operator()(ir::ActResidual& op) const { Apply(op.input0, op.input1, op.bias0); }
  void operator()(ir::Fc& op) const { Apply(op.input, op.weights, op.bias); }

  // Elements are visited by reference in list order, so a rename lands in the record itself.
  void operator()(ir::Concatenate& op) const {
    for (auto& t : op.inputs) callback_(t);
  }
  void operator()(ir::OutputNode& op) const {
    for (auto& t : op.outputs) callback_(t);
  }

 private:
  // The comma fold runs the calls strictly left to right, which makes the argument order above the
  // visiting order.
  template <typename... Tensors>
  void Apply(Tensors&... tensors) const {
    (callback_(tensors), ...);
  }

  std::function<void(ir::Tensor&)> callback_;
};

}  // namespace ruvo::compile

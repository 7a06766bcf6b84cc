/*
 * Binds act nodes to the interpreter's buffers and runs them. Construction checks the operands and
 * the quantisation constants, so a node that cannot be evaluated is refused before the first run.
 * Each Evaluate() then collects pointers and values through Operands() and hands them to the
 * arithmetic. The olvet1 classes reuse all of this and replace only the check and the evaluation
 * function, which must belong to the same arithmetic.
 */
#include "interpreter/act_layer_impls.h"

#include "interpreter/act_layers_olvet1.h"
#include "interpreter/quantized_operands.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

// The operand records take scales as doubles; widening a float is exact, so the check sees the
// same value as a run.
std::vector<double> Widened(const std::vector<float>& values) {
  return {values.begin(), values.end()};
}

}  // namespace

// The data pointers are null here because only the quantisation values are examined: a `check`
// passed in must not read input or bias data.
ActRegularImpl::ActRegularImpl(const ir::ActRegular& node, const compile::Relations& rel,
                               BufferMap& buffers, Check check)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.bias, &node.input_scale, &node.input_zero_point,
                      &node.output_scale, &node.output_zero_point});
  // The store loop writes one output element per input element, so an input of 1x16x8x8 needs room
  // for 1024.
  RUVO_CHECK_INPUT(node.output.shape.size >= node.input.shape.size,
                   "act layer " << node.output.id << " has a smaller output than its input");
  // The constants hold on every run the values Evaluate() reads.
  check(node, {nullptr, nullptr, Widened(ConstantValues<float>(rel, node.input_scale)),
               ConstantValues<int32_t>(rel, node.input_zero_point)[0],
               ConstantValues<float>(rel, node.output_scale)[0],
               ConstantValues<int32_t>(rel, node.output_zero_point)[0]});
}

// The values are matched by position, so their order must follow the one used for the check in the
// constructor.
ActRegularOperands ActRegularImpl::Operands() {
  return {GetChecked<int32_t>(n.input, bufs),
          GetChecked<int32_t>(n.bias, bufs),
          Scales(n.input_scale, bufs),
          First<int32_t>(n.input_zero_point, bufs),
          First<float>(n.output_scale, bufs),
          First<int32_t>(n.output_zero_point, bufs)};
}

void ActRegularImpl::Evaluate() { EvaluateActRegular(output_buffer, n, Operands()); }

ActRegularOlvetImpl::ActRegularOlvetImpl(const ir::ActRegular& node,
                                         const compile::Relations& rel, BufferMap& buffers)
    : ActRegularImpl(node, rel, buffers, CheckActRegularOlvet1) {}

// Operands() is shared with the base class; only the arithmetic differs.
void ActRegularOlvetImpl::Evaluate() { EvaluateActRegularOlvet1(output_buffer, n, Operands()); }

ActResidualImpl::ActResidualImpl(const ir::ActResidual& node, const compile::Relations& rel,
                                 BufferMap& buffers, Check check)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input0, &node.input1, &node.bias0, &node.input0_scale,
                      &node.input0_zero_point, &node.input1_scale, &node.input1_zero_point,
                      &node.output_scale, &node.output_zero_point});
  // The element count comes from input0, whose shape the check requires input1 to share.
  RUVO_CHECK_INPUT(node.output.shape.size >= node.input0.shape.size,
                   "act layer " << node.output.id << " has a smaller output than its input");
  check(node, {nullptr, nullptr, nullptr, Widened(ConstantValues<float>(rel, node.input0_scale)),
               ConstantValues<int32_t>(rel, node.input0_zero_point)[0],
               ConstantValues<float>(rel, node.input1_scale)[0],
               ConstantValues<int32_t>(rel, node.input1_zero_point)[0],
               ConstantValues<float>(rel, node.output_scale)[0],
               ConstantValues<int32_t>(rel, node.output_zero_point)[0]});
}

// The residual is fetched as unsigned bytes whatever its sign; the general arithmetic reads them
// as signed when the output is Int8. Both zero points are int32 values, so swapping them would
// still compile.
ActResidualOperands ActResidualImpl::Operands() {
  return {GetChecked<int32_t>(n.input0, bufs),
          GetChecked<uint8_t>(n.input1, bufs),
          GetChecked<int32_t>(n.bias0, bufs),
          Scales(n.input0_scale, bufs),
          First<int32_t>(n.input0_zero_point, bufs),
          First<float>(n.input1_scale, bufs),
          First<int32_t>(n.input1_zero_point, bufs),
          First<float>(n.output_scale, bufs),
          First<int32_t>(n.output_zero_point, bufs)};
}

void ActResidualImpl::Evaluate() { EvaluateActResidual(output_buffer, n, Operands()); }

ActResidualOlvetImpl::ActResidualOlvetImpl(const ir::ActResidual& node,
                                           const compile::Relations& rel, BufferMap& buffers)
    : ActResidualImpl(node, rel, buffers, CheckActResidualOlvet1) {}

void ActResidualOlvetImpl::Evaluate() { EvaluateActResidualOlvet1(output_buffer, n, Operands()); }

}  // namespace ruvo::execute::interpreter

#include "interpreter/act_layer_impls.h"

#include "interpreter/act_layers_olvet1.h"
#include "interpreter/quantized_operands.h"

namespace ruvo::execute::interpreter {

ActRegularImpl::ActRegularImpl(const ir::ActRegular& node, const compile::Relations& rel,
                               BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input, &node.bias, &node.input_scale, &node.input_zero_point,
                      &node.output_scale, &node.output_zero_point});
  CHECK(node.output.shape.size >= node.input.shape.size)
      << "act layer " << node.output.id << " has a smaller output than its input";
}

ActRegularOperands ActRegularImpl::Operands() {
  return {GetChecked<int32_t>(n.input, bufs),
          GetChecked<int32_t>(n.bias, bufs),
          Scales(n.input_scale, bufs),
          First<int32_t>(n.input_zero_point, bufs),
          First<float>(n.output_scale, bufs),
          First<int32_t>(n.output_zero_point, bufs)};
}

void ActRegularImpl::Evaluate() {
  CHECK(bufs.find(n.input.id) != bufs.end() && bufs.find(n.output.id) != bufs.end());
  CHECK(bufs.find(n.input_scale.id) != bufs.end() &&
        bufs.find(n.input_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.output_scale.id) != bufs.end() &&
        bufs.find(n.output_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.bias.id) != bufs.end());
  EvaluateActRegular(output_buffer, n, Operands());
}

void ActRegularOlvetImpl::Evaluate() { EvaluateActRegularOlvet1(output_buffer, n, Operands()); }

ActResidualImpl::ActResidualImpl(const ir::ActResidual& node, const compile::Relations& rel,
                                 BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperands(rel, {&node.input0, &node.input1, &node.bias0, &node.input0_scale,
                      &node.input0_zero_point, &node.input1_scale, &node.input1_zero_point,
                      &node.output_scale, &node.output_zero_point});
  CHECK(node.output.shape.size >= node.input0.shape.size)
      << "act layer " << node.output.id << " has a smaller output than its input";
}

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

void ActResidualImpl::Evaluate() {
  CHECK(bufs.find(n.input0.id) != bufs.end() && bufs.find(n.input1.id) != bufs.end());
  CHECK(bufs.find(n.output.id) != bufs.end());
  CHECK(bufs.find(n.input0_scale.id) != bufs.end() &&
        bufs.find(n.input0_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.input1_scale.id) != bufs.end() &&
        bufs.find(n.input1_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.output_scale.id) != bufs.end() &&
        bufs.find(n.output_zero_point.id) != bufs.end());
  CHECK(bufs.find(n.bias0.id) != bufs.end());
  EvaluateActResidual(output_buffer, n, Operands());
}

void ActResidualOlvetImpl::Evaluate() { EvaluateActResidualOlvet1(output_buffer, n, Operands()); }

}  // namespace ruvo::execute::interpreter

#include "quantizer/pass_derive_qparams.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/operator_names.h"
#include "ir/relations.h"
#include "quantizer/quantizer_utils.h"

namespace ruvo::quantizer {
namespace {

class QtzDomainDeriveVisitor {
 public:
  QtzDomainDeriveVisitor(const compile::Relations& rel, QuantizationParamMap& q_params)
      : rel_(rel), q_params_(q_params) {}

  void operator()(const nop::EmptyVariant&) { RUVO_REFUSE("Called with Empty Variant"); }

  void operator()(const ir::FloatVecConstant& n) {
    const auto& consumers = rel_.consumers.at(n.output.id);
    RUVO_CHECK_INPUT(rel_.consumers.at(n.output.id).size() == 1, "Unexpected number of consumers for FloatConstant " << n.output.id);
    // Weights are observed; a bias takes its convolution's domain later.
    if (q_params_.count(n.output.id) == 0 && !rel_.ops.at(consumers.front()).is<ir::BiasAdd>()) {
      RUVO_REFUSE("Unimplemented Quantization domain derivation for FloatVecConstant "
                 << n.output.id);
    }
  }

  void operator()(const ir::AddOp& n) {
    if (q_params_.count(n.output.id) != 0) return;
    for (const auto& consumer : rel_.consumers.at(n.output.id)) {
      if (!rel_.ops.at(consumer).is<ir::ReLU>()) continue;
      RUVO_CHECK_INPUT(q_params_.count(consumer), "Fused AddOp + ReLU has missing Qinfo");
      CopyDomain(consumer, n.output);
      return;
    }
  }

  void operator()(const ir::Conv2d& n) { DeriveConv(n); }
  void operator()(const ir::TransConv2d& n) { DeriveConv(n); }

  void operator()(const ir::BiasAdd& n) {
    const auto& producer = rel_.ops.at(n.data.id);
    const bool is_input_conv = producer.is<ir::Conv2d>() || producer.is<ir::TransConv2d>();
    RUVO_CHECK_INPUT(is_input_conv, "Input on data path to " << n.output.id
                         << " is not a Conv, instead it's a "
                         << ir::OperatorIdToStr(producer.index()));
    const QuantizationParamNodeInfo acc = q_params_.at(n.data.id);
    QuantizationParamNodeInfo bias = acc;
    bias.axis = 0;
    bias.tensor_id = n.bias.id;
    q_params_.emplace(n.bias.id, bias);
    // A measured output keeps what its observer saw.
    QuantizationParamNodeInfo output = acc;
    output.tensor_id = n.output.id;
    q_params_.emplace(n.output.id, output);
  }

  void operator()(const ir::HSwishFp& n) { WidenForHardSwish(n.output.id); }
  // The accelerator computes a SiLU as a hard-swish.
  void operator()(const ir::SiLUFp& n) { WidenForHardSwish(n.output.id); }

  void operator()(const ir::MaxPool2d& n) { CopyDomain(n.input.id, n.output); }
  void operator()(const ir::AvgPooling2d& n) { CopyDomain(n.input.id, n.output); }
  void operator()(const ir::UpsamplingFp& n) { CopyDomain(n.input.id, n.output); }

  // The remaining kinds are observed or take no domain of their own here.
  template <typename Op>
  void operator()(const Op&) {}

 private:
  template <typename Conv>
  void DeriveConv(const Conv& n) {
    if (q_params_.count(n.output.id) != 0) return;
    const auto& conv_input_qinfo = q_params_.at(n.input.id);
    const auto& conv_weight_qinfo = q_params_.at(n.weights.id);
    RUVO_CHECK_INPUT(conv_input_qinfo.q_params.size() == 1 ||
          conv_input_qinfo.q_params.size() == conv_weight_qinfo.q_params.size(), "");
    QuantizationParamNodeInfo acc{DomainMul(conv_input_qinfo.q_params, conv_weight_qinfo.q_params),
                                  1, n.output.id, ir::DataType::Int32};
    q_params_.emplace(n.output.id, std::move(acc));
  }

  // The act unit gates a hard-swish with x + 3, clamped to 6, in 9 bits of
  // the output scale: the gate must reach 3 plus the largest input the
  // output's byte range shows, or it saturates and positive values lose their
  // slope. A finer measured scale widens to that one, keeping the low end.
  void WidenForHardSwish(const std::string& id) {
    QuantizationParamNodeInfo& d = q_params_.at(id);
    const auto [qmin, qmax] = CalculateQtzRanges(d.dtype, false);
    for (QuantizationParameters& q : d.q_params) {
      const double top = static_cast<double>(qmax - q.zero_point) * q.scale;
      // The input whose hard-swish is `top`; from 3 on the output is the input.
      const double input = top <= 0.0 ? 0.0 : std::min(3.0, (std::sqrt(9.0 + 24.0 * top) - 3.0) / 2.0);
      const auto finest = static_cast<float>((3.0 + input) / 255.0);
      if (q.scale >= finest) continue;
      q.zero_point = static_cast<int32_t>(qmin + std::lround(static_cast<float>(q.zero_point - qmin) * q.scale / finest));
      q.scale = finest;
    }
  }

  void CopyDomain(const std::string& from, const ir::Tensor& to) {
    RUVO_CHECK_INPUT(q_params_.count(to.id) == 0, "We already have Q parameters for tensor " << to.id);
    RUVO_CHECK_INPUT(q_params_.count(from), "Could not find Q parameters for node " << from);
    QuantizationParamNodeInfo copy = q_params_.at(from);
    copy.tensor_id = to.id;
    q_params_.emplace(to.id, std::move(copy));
  }

  const compile::Relations& rel_;
  QuantizationParamMap& q_params_;
};

}  // namespace

QuantizationParamMap PassDeriveQParams(const ir::InternalModule& mod,
                                       const QuantizationParamMap& params) {
  const auto [name, graph] = GetFunc(mod);
  const compile::Relations rel(graph);
  QuantizationParamMap res = params;
  QtzDomainDeriveVisitor visitor(rel, res);
  for (const auto& node_id : rel.order) rel.ops.at(node_id).Visit(visitor);
  for (const auto& node_id : rel.order) {
    if (node_id == compile::kGraphOutputs) continue;
    RUVO_CHECK_INPUT(res.count(node_id), "Missing node Q info for node " << node_id);
  }
  return res;
}

}  // namespace ruvo::quantizer

#include "virtual/pass_update_bias.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual/match_rewrite.h"
#include "virtual/shape_checks.h"

namespace ruvo::compile {
namespace {

const OpTypePattern kConvBias{{OpId<ir::BiasAdd>()},
                              {{{OpId<ir::QuantizedConv2d>()}, {}}, {{OpId<ir::Int32VecConstant>()}, {}}}};

template <typename Constant>
const Constant& ProducerOf(const Relations& rel, const ir::Tensor& t, const std::string& conv) {
  const auto* constant = rel.ops.at(t.id).get<Constant>();
  if (constant == nullptr) {
    throw std::invalid_argument("Bias update needs constant weights and input zero point of " + conv);
  }
  return *constant;
}

void Rewrite(const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  const NodeDef& conv_def = match.inputs.at(0).node;
  const NodeDef& bias_def = match.inputs.at(1).node;
  if (rel.consumers.at(bias_def.name).size() != 1) {
    throw std::invalid_argument("Bias constant " + bias_def.name + " is read by several nodes");
  }
  const auto& conv = *conv_def.node.get<ir::QuantizedConv2d>();
  const auto& zero_point = ProducerOf<ir::Int32VecConstant>(rel, conv.input_zero_point, conv.output.id);
  const auto& weights = ProducerOf<ir::Int8VecConstant>(rel, conv.weights, conv.output.id);
  NodeDef updated = bias_def;
  updated.node = ir::InternalOperator{UpdateBias(weights, *bias_def.node.get<ir::Int32VecConstant>(), zero_point)};
  new_nodes->push_back(std::move(updated));
  new_nodes->push_back(conv_def);
  new_nodes->push_back(match.node);
}

}  // namespace

ir::Int32VecConstant UpdateBias(const ir::Int8VecConstant& weights, const ir::Int32VecConstant& bias,
                                const ir::Int32VecConstant& zero_point) {
  const int64_t channels = Dim(weights.output, 0);
  if (channels == 0) throw std::invalid_argument("Weights without output channels: " + weights.output.id);
  const int64_t per_channel = weights.output.shape.size / channels;
  if (zero_point.data.empty()) throw std::out_of_range("Zero point without values: " + zero_point.output.id);
  if (static_cast<int64_t>(bias.data.size()) < channels ||
      static_cast<int64_t>(weights.data.size()) < channels * std::max<int64_t>(per_channel, 0)) {
    throw std::out_of_range("Too few bias or weight values for " + weights.output.id);
  }
  // Unsigned arithmetic wraps like the accelerator's 32-bit adders.
  const uint32_t minus_z = 0u - static_cast<uint32_t>(zero_point.data[0]);
  ir::Int32VecConstant result = bias;
  for (int64_t i = 0; i < channels; ++i) {
    uint32_t sum = 0;
    for (int64_t k = 0; k < per_channel; ++k) {
      sum += static_cast<uint32_t>(static_cast<int32_t>(weights.data[static_cast<size_t>(i * per_channel + k)]));
    }
    auto& b = result.data[static_cast<size_t>(i)];
    b = static_cast<int32_t>(static_cast<uint32_t>(b) + sum * minus_z);
  }
  return result;
}

ir::InternalModule PassUpdateBias(const ir::InternalModule& mod) { return RewriteMatches(mod, kConvBias, Rewrite); }

}  // namespace ruvo::compile

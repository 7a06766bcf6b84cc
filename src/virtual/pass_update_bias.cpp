/*
 * Folds the input zero point of a quantized convolution into its constant bias, so that the
 * products can be formed from raw inputs. CorrectedBiases first computes the new values from the
 * untouched graph, keyed by bias id; UpdateBiases then swaps them into a copy. UpdateBias does the
 * arithmetic for one convolution.
 */
#include "virtual/pass_update_bias.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual/relations.h"
#include "virtual/shape_checks.h"

namespace ruvo::compile {
namespace {

template <typename Constant>
const Constant& ProducerOf(const Relations& rel, const ir::Tensor& t, const std::string& conv) {
  const auto* constant = rel.ops.at(t.id).get<Constant>();
  if (constant == nullptr) {
    throw std::invalid_argument("Bias update needs constant weights and input zero point of " + conv);
  }
  return *constant;
}

// Per bias constant, its corrected values. Every BiasAdd of a convolution
// counts: a convolution without activation has one per reader, each with its
// own copy of the bias.
std::map<std::string, ir::Int32VecConstant> CorrectedBiases(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  std::map<std::string, ir::Int32VecConstant> corrected;
  for (const auto& node : graph.operators) {
    const auto* add = node.get<ir::BiasAdd>();
    if (add == nullptr) continue;
    const ir::InternalOperator* data = rel.ops.find(add->data.id);
    const ir::InternalOperator* bias = rel.ops.find(add->bias.id);
    const auto* conv = data == nullptr ? nullptr : data->get<ir::QuantizedConv2d>();
    const auto* values = bias == nullptr ? nullptr : bias->get<ir::Int32VecConstant>();
    // Left alone are a BiasAdd fed by something other than a QuantizedConv2d, a transposed
    // convolution for instance, and one whose bias is not an Int32 constant.
    if (conv == nullptr || values == nullptr) continue;
    // The correction depends on one convolution's weights and zero point, so a second reader of
    // the constant would get the wrong bias.
    if (rel.consumers.at(add->bias.id).size() != 1) {
      throw std::invalid_argument("Bias constant " + add->bias.id + " is read by several nodes");
    }
    const auto& zero_point = ProducerOf<ir::Int32VecConstant>(rel, conv->input_zero_point, conv->output.id);
    const auto& weights = ProducerOf<ir::Int8VecConstant>(rel, conv->weights, conv->output.id);
    corrected.emplace(add->bias.id, UpdateBias(weights, *values, zero_point));
  }
  return corrected;
}

ir::InternalGraph UpdateBiases(const ir::InternalGraph& graph) {
  std::map<std::string, ir::Int32VecConstant> corrected = CorrectedBiases(graph);
  ir::InternalGraph result = graph;
  for (auto& node : result.operators) {
    const auto* values = node.get<ir::Int32VecConstant>();
    if (values == nullptr) continue;
    // The pointer values leads into node, so the id has to be looked up before the assignment
    // below replaces the node.
    if (const auto found = corrected.find(values->output.id); found != corrected.end()) {
      node = ir::InternalOperator{std::move(found->second)};
      corrected.erase(found);
    }
  }
  return result;
}

}  // namespace

// Since the sum of w * (x - z) equals the sum of w * x minus z times the sum of w, each channel's
// bias gains -z times its weight sum. With weights 3, -1 and 4, z = -2 and bias 10, the new bias
// is 10 + 6 * 2 = 22.
ir::Int32VecConstant UpdateBias(const ir::Int8VecConstant& weights, const ir::Int32VecConstant& bias,
                                const ir::Int32VecConstant& zero_point) {
  const int64_t channels = Dim(weights.output, 0);
  if (channels == 0) throw std::invalid_argument("Weights without output channels: " + weights.output.id);
  // Weights are stored one output channel after another: shape [8, 3, 3, 3] holds 216 values, so
  // 27 belong to each channel.
  const int64_t per_channel = weights.output.shape.size / channels;
  if (zero_point.data.empty()) throw std::out_of_range("Zero point without values: " + zero_point.output.id);
  if (static_cast<int64_t>(bias.data.size()) < channels ||
      static_cast<int64_t>(weights.data.size()) < channels * std::max<int64_t>(per_channel, 0)) {
    throw std::out_of_range("Too few bias or weight values for " + weights.output.id);
  }
  // Unsigned arithmetic wraps like the accelerator's 32-bit adders.
  const uint32_t minus_z = 0u - static_cast<uint32_t>(zero_point.data[0]);
  // Starting from a copy keeps the output tensor, and any values past the channel count stay as
  // they were.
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

// Meant to run once on a module: nothing marks a bias as corrected, so a second run would add the
// term again.
ir::InternalModule PassUpdateBias(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = UpdateBiases(graph);
  return result;
}

}  // namespace ruvo::compile

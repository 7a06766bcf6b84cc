/*
 * Corrects bias constants for the input zero point of the convolution they follow. UpdateGraph
 * first lets the pattern rewriter handle the BiasAdds it matches and notes their bias ids, then
 * CorrectUnmatched handles the rest; both compute through Corrected and UpdateBias. The noted ids
 * keep a bias from being corrected twice in one run. The convolution keeps its zero point, so
 * running the pass again on its own result would subtract the term a second time.
 */
#include "virtual/passes/pass_update_bias.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual/rewrite/match_rewrite.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

// BiasAdd at the root, with the convolution as input 0 and the constant as input 1. Rewrite and
// UpdateGraph index match.inputs by these positions.
const OpTypePattern kConvBias{{OpId<ir::BiasAdd>()},
                              {{{OpId<ir::QuantizedConv2d>()}, {}}, {{OpId<ir::Int32VecConstant>()}, {}}}};

// The producer of t as a constant of the wanted type. A producer of another type is refused,
// because the correction needs the actual values now.
template <typename Constant>
const Constant& ProducerOf(const Relations& rel, const ir::Tensor& t, const std::string& conv) {
  const auto* constant = rel.ops.at(t.id).get<Constant>();
  if (constant == nullptr) {
    throw std::invalid_argument("Bias update needs constant weights and input zero point of " + conv);
  }
  return *constant;
}

// The bias corrected for the convolution's input zero point.
ir::Int32VecConstant Corrected(const Relations& rel, const ir::QuantizedConv2d& conv, const std::string& bias_id,
                               const ir::Int32VecConstant& bias) {
  if (rel.consumers.at(bias_id).size() != 1) {
    throw std::invalid_argument("Bias constant " + bias_id + " is read by several nodes");
  }
  const auto& zero_point = ProducerOf<ir::Int32VecConstant>(rel, conv.input_zero_point, conv.output.id);
  const auto& weights = ProducerOf<ir::Int8VecConstant>(rel, conv.weights, conv.output.id);
  return UpdateBias(weights, bias, zero_point);
}

void Rewrite(const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  const NodeDef& conv_def = match.inputs.at(0).node;
  const NodeDef& bias_def = match.inputs.at(1).node;
  // Starting from a copy keeps the constant's name, so the BiasAdd finds the new values without
  // being rewired.
  NodeDef updated = bias_def;
  updated.node = ir::InternalOperator{Corrected(rel, *conv_def.node.get<ir::QuantizedConv2d>(), bias_def.name,
                                                *bias_def.node.get<ir::Int32VecConstant>())};
  // The root goes last, after both nodes it reads.
  new_nodes->push_back(std::move(updated));
  new_nodes->push_back(conv_def);
  new_nodes->push_back(match.node);
}

// A match claims its convolution, so a second BiasAdd of the same
// convolution is left to this sweep, which corrects its bias in place.
ir::InternalGraph CorrectUnmatched(ir::InternalGraph graph, const std::set<std::string>& corrected) {
  const Relations rel(graph);
  std::map<std::string, ir::Int32VecConstant> updates;
  for (const auto& node : graph.operators) {
    const auto* bias_add = node.get<ir::BiasAdd>();
    // Biases from the matched rewrite already hold corrected values and must be passed over.
    if (bias_add == nullptr || corrected.count(bias_add->bias.id) != 0) continue;
    const ir::InternalOperator* data = rel.ops.find(bias_add->data.id);
    const ir::InternalOperator* bias = rel.ops.find(bias_add->bias.id);
    const auto* conv = data == nullptr ? nullptr : data->get<ir::QuantizedConv2d>();
    const auto* values = bias == nullptr ? nullptr : bias->get<ir::Int32VecConstant>();
    // A BiasAdd on something other than a convolution, or with a computed bias, is left alone.
    if (conv == nullptr || values == nullptr) continue;
    updates.emplace(bias_add->bias.id, Corrected(rel, *conv, bias_add->bias.id, *values));
  }
  // The new values are written only after all of them have been computed, so each correction is
  // worked out on the unmodified graph.
  for (auto& node : graph.operators) {
    const auto* constant = node.get<ir::Int32VecConstant>();
    if (constant == nullptr) continue;
    const auto update = updates.find(constant->output.id);
    if (update != updates.end()) node = ir::InternalOperator{update->second};
  }
  return graph;
}

ir::InternalGraph UpdateGraph(const ir::InternalGraph& graph) {
  std::set<std::string> corrected;
  ir::InternalGraph matched =
      RewriteMatches(graph, kConvBias, [&](const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* nodes) {
        // Noted by the constant's name, which CorrectUnmatched later compares with the bias
        // tensor's id.
        corrected.insert(match.inputs.at(1).node.name);
        Rewrite(rel, match, nodes);
      });
  return CorrectUnmatched(std::move(matched), corrected);
}

}  // namespace

// Since the sum of w * (x - z) equals the sum of w * x minus z times the sum of w, the second term
// can move into the bias. With channel weights {1, 2, 3}, z = 10 and bias 100, the sum is 6 and
// the new bias 100 - 60 = 40.
ir::Int32VecConstant UpdateBias(const ir::Int8VecConstant& weights, const ir::Int32VecConstant& bias,
                                const ir::Int32VecConstant& zero_point) {
  const int64_t channels = Dim(weights.output, 0);
  if (channels == 0) throw std::invalid_argument("Weights without output channels: " + weights.output.id);
  // Weights lie channel after channel. Shape [2, 3, 1, 1] gives 6 / 2 = 3 values each, with
  // channel 1 at indices 3 to 5.
  const int64_t per_channel = weights.output.shape.size / channels;
  if (zero_point.data.empty()) throw std::out_of_range("Zero point without values: " + zero_point.output.id);
  // Both lengths are checked up front, because the loops below index without bounds checks.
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
      // The int8 value is widened with its sign, so -1 becomes 0xFFFFFFFF and adding it subtracts
      // 1 modulo 2^32.
      sum += static_cast<uint32_t>(static_cast<int32_t>(weights.data[static_cast<size_t>(i * per_channel + k)]));
    }
    auto& b = result.data[static_cast<size_t>(i)];
    b = static_cast<int32_t>(static_cast<uint32_t>(b) + sum * minus_z);
  }
  return result;
}

ir::InternalModule PassUpdateBias(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = UpdateGraph(graph);
  return result;
}

}  // namespace ruvo::compile

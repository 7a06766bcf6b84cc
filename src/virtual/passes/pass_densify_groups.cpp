/*
 * Turns grouped convolutions whose groups do not fit the accelerator's channel blocks into
 * ordinary ones with one group. Their weights are spread over all input channels, with zeros where
 * a group does not read. Densifier walks the nodes in order and rebuilds the graph: weights with a
 * single reader are replaced in place, while shared weights stay and the convolution gets a
 * constant of its own. Both paths rely on ToDensify to choose the same convolutions.
 */
#include "virtual/passes/pass_densify_groups.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ir/relations.h"
#include "virtual/params/pad_weights.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

// A depthwise convolution does not count as grouped: 32 groups with 32 outputs and weights [32, 1,
// 3, 3] stay as they are. With 64 outputs the same 32 groups do count.
template <typename Conv>
bool IsGrouped(const Conv& conv) {
  if (conv.groups <= 1) return false;
  return conv.groups != conv.outputChannels || conv.weights.shape.shape.at(1) != 1;
}

// For 4 groups, 64 inputs and weights [128, 16, 3, 3] are accepted, as 128 divides by 4 and 16 * 4
// is 64. DenseWeights relies on this, because it divides the outputs by the groups.
template <typename Conv>
void RequireWholeGroups(const Conv& conv) {
  const auto& dims = conv.weights.shape.shape;
  const int64_t in = conv.input.shape.shape.at(1);
  if (dims.size() != 4 || dims[0] % conv.groups != 0 || int64_t{dims[1]} * conv.groups != in) {
    throw std::invalid_argument("Grouped convolution " + conv.output.id + " has " + std::to_string(in) +
                                " input and " + std::to_string(dims.at(0)) +
                                " output channels: both must be whole multiples of its " +
                                std::to_string(conv.groups) + " groups");
  }
}

template <typename Conv>
bool NeedsDensifying(const Conv& conv, int32_t channels) {
  if (!IsGrouped(conv)) return false;
  // Has to come before the fit test, so that a malformed convolution is refused whatever that test
  // would say.
  RequireWholeGroups(conv);
  return !GroupsFitBlocks(conv.weights.shape.shape[0], conv.input.shape.shape[1], conv.groups, channels);
}

// The convolution that `node` is, when it is one to densify.
template <typename Conv>
const Conv* ToDensify(const ir::InternalOperator& node, int32_t channels) {
  const auto* conv = node.get<Conv>();
  return conv != nullptr && NeedsDensifying(*conv, channels) ? conv : nullptr;
}

// Weights [O, I, KH, KW] of `groups` groups spread over all N = I x groups
// inputs.
ir::Int8VecConstant DenseWeights(const ir::Int8VecConstant& weights, int32_t groups) {
  const auto& dims = weights.output.shape.shape;
  const int64_t out = dims.at(0), in = dims.at(1), kernel = int64_t{dims.at(2)} * dims.at(3);
  const int64_t all_in = in * groups, group_out = out / groups;
  if (static_cast<int64_t>(weights.data.size()) != out * in * kernel) {
    throw std::invalid_argument("Weights " + weights.output.id + " hold " + std::to_string(weights.data.size()) +
                                " values for their shape");
  }
  // Starts out all zero, so the places not copied to below add nothing to the sums. The output
  // tensor is copied too, which keeps the id; only its shape changes further down.
  ir::Int8VecConstant dense{std::vector<int8_t>(static_cast<size_t>(out * all_in * kernel), 0), weights.output};
  for (int64_t o = 0; o < out; ++o) {
    const auto from = weights.data.begin() + o * in * kernel;
    // The integer division gives the group of output o, and times in its first input channel. For
    // weights [4, 2, 1, 1] in 2 groups, output 2 is in group 1: its two values move from offset 4
    // to (2 * 4 + 1 * 2) * 1 = 10, which is inputs 2 and 3 of that output.
    std::copy(from, from + in * kernel, dense.data.begin() + (o * all_in + o / group_out * in) * kernel);
  }
  dense.output.shape = ShapeOf({dims[0], static_cast<int32_t>(all_in), dims[2], dims[3]});
  return dense;
}

class Densifier {
 public:
  Densifier(const ir::InternalGraph& graph, int32_t channels) : rel_(graph), channels_(channels) {}

  void Add(const ir::InternalOperator& node, ir::InternalGraph& result) const {
    if (const auto* constant = node.get<ir::Int8VecConstant>()) {
      // Replaced at its own place under its own id, so AddPlain need not add the constant again.
      if (const auto groups = SoleReaderGroups(*constant)) {
        result.operators.emplace_back(DenseWeights(*constant, *groups));
        return;
      }
    }
    if (const auto* conv = ToDensify<ir::QuantizedConv2d>(node, channels_)) return AddPlain(*conv, result);
    if (const auto* conv = ToDensify<ir::QuantizedTransConv2d>(node, channels_)) return AddPlain(*conv, result);
    result.operators.push_back(node);
  }

 private:
  // The groups of the convolution to densify that alone reads `constant`.
  std::optional<int32_t> SoleReaderGroups(const ir::Int8VecConstant& constant) const {
    // A constant without an entry among the consumers is passed through unchanged.
    if (!rel_.consumers.count(constant.output.id)) return std::nullopt;
    const auto& readers = rel_.consumers.at(constant.output.id);
    if (readers.size() != 1) return std::nullopt;
    const ir::InternalOperator& reader = rel_.ops.at(readers.front());
    if (const auto* conv = ToDensify<ir::QuantizedConv2d>(reader, channels_)) return conv->groups;
    if (const auto* conv = ToDensify<ir::QuantizedTransConv2d>(reader, channels_)) return conv->groups;
    return std::nullopt;
  }

  // Takes the convolution by value, as its weights and groups are changed before it is added.
  template <typename Conv>
  void AddPlain(Conv conv, ir::InternalGraph& result) const {
    const auto* weights = rel_.ops.at(conv.weights.id).template get<ir::Int8VecConstant>();
    if (weights == nullptr) {
      throw std::invalid_argument("Grouped convolution " + conv.output.id + " needs constant weights, " +
                                  conv.weights.id + " is not");
    }
    ir::Int8VecConstant dense = DenseWeights(*weights, conv.groups);
    // With a single reader only this tensor is needed: the id is the old one and the shape matches
    // the constant that Add has put in the graph.
    conv.weights = dense.output;
    // Shared weights keep their layout for the other readers.
    if (rel_.consumers.at(weights->output.id).size() != 1) {
      // Added before the convolution, so the producer precedes its reader. This condition must
      // stay the opposite of the single-reader test in SoleReaderGroups, or the new shape would
      // not match the stored weights.
      conv.weights = result.Add<ir::Int8VecConstant>(conv.output.id + "_dense_weights", dense.output.type,
                                                     dense.output.shape, std::move(dense.data));
    }
    conv.groups = 1;
    result.operators.emplace_back(conv);
  }

  const Relations rel_;
  int32_t channels_;
};

}  // namespace

ir::InternalModule PassDensifyGroups(const ir::InternalModule& mod, const vyn::Arch& arch) {
  if (arch.channels < 1) {
    throw std::invalid_argument("Architecture channels must be at least 1, got " + std::to_string(arch.channels));
  }
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    const Densifier densifier(graph, arch.channels);
    // Copies the whole graph and then empties the node list, so that whatever else the graph
    // carries, such as its quantization map, is kept.
    ir::InternalGraph& dense = result.AddFunction(name) = graph;
    dense.operators.clear();
    for (const auto& node : graph.operators) densifier.Add(node, dense);
  }
  return result;
}

}  // namespace ruvo::compile

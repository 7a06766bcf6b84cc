/*
 * Copies each function's nodes into a new graph and puts an identity chain in front of those adds
 * that have no usable activation operand. Whether an add needs one is decided from the Relations
 * of the input graph, so chains already inserted do not influence later adds. Only the lhs of an
 * add is ever rewired, and the source module stays unchanged.
 */
#include "virtual/pass_fix_residuals.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual/conv_chain.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/relations.h"
#include "virtual/shape_checks.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::Tensor;

// A model input, or a tensor others read too, can only be the residual side.
bool IsResidual(const Relations& rel, const std::string& id) {
  return rel.ops.at(id).is<ir::Var>() || rel.consumers.at(id).size() > 1;
}

// An activation read by the add alone can be folded into the act unit.
bool IsMergeableAct(const Relations& rel, const std::string& id) {
  const auto& op = rel.ops.at(id);
  const bool act = op.is<ir::Clip>() || op.is<ir::Requantize>() || op.is<ir::Cast>() || op.is<ir::LeakyReLU>() ||
                   op.is<ir::HSwish>();
  // With a second reader the activation's own output is still needed, so it cannot disappear into
  // the add.
  return act && rel.consumers.at(id).size() == 1;
}

template <typename Constant>
auto ConstantValue(const Relations& rel, const Tensor& t) {
  const auto* constant = rel.ops.at(t.id).get<Constant>();
  if (constant == nullptr || constant->data.empty()) {
    throw std::invalid_argument("Residual operand needs a constant scale and zero point, not " + t.id);
  }
  // Takes the first element only, so the operand is treated as having one scale and one zero point
  // for the whole tensor.
  return constant->data[0];
}

// Appends the identity chain for x and returns the id of its output.
std::string InsertFakeConv(ir::InternalGraph& graph, const Tensor& x, float scale, int32_t zero_point, int n) {
  const int32_t channels = Dim(x, 1);
  const auto per_channel = static_cast<size_t>(channels);
  // The number n keeps ids apart when one tensor is the lhs of several adds: x yields
  // fake_conv_x_0, then fake_conv_x_1.
  const std::string prefix = "fake_conv_" + x.id + "_" + std::to_string(n);
  ConvChain chain;
  chain.prefix = prefix;
  chain.input = x;
  // One input channel per output channel and as many groups as channels: each channel is
  // multiplied by 1 and none are mixed.
  chain.weights = graph.Add<ir::Int8VecConstant>(prefix + "_weights", DataType::Int8, ShapeOf({channels, 1, 1, 1}),
                                                 std::vector<int8_t>(per_channel, 1));
  const std::vector<float> scales(per_channel, scale);
  chain.conv_quantization = AddConvQuantization(graph, prefix, scales, zero_point);
  chain.bias = graph.Add<ir::Int32VecConstant>(prefix + "_bias", DataType::Int32, ShapeOf({channels}),
                                               std::vector<int32_t>(per_channel, 0));
  // Input and output share the same scale and zero point, so the rescaling ratio is 1.
  chain.requant_quantization = AddRequantQuantization(graph, prefix, scales, scale, zero_point);
  chain.groups = channels;
  chain.output_channels = channels;
  // Type and shape are those of x, so the add only needs a new lhs id.
  chain.output = Tensor{x.type, x.shape, prefix + "_cast"};
  AppendConvChain(graph, chain);
  return chain.output.id;
}

ir::InternalGraph FixResiduals(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  std::map<std::string, int> chains_of;
  ir::InternalGraph fixed;
  fixed.operators.reserve(graph.operators.size());
  for (const auto& node : graph.operators) {
    const auto* add = node.get<ir::QuantizedAdd>();
    if (add == nullptr) {
      fixed.operators.push_back(node);
      continue;
    }
    const bool lhs_act = IsMergeableAct(rel, add->lhs.id);
    const bool rhs_act = IsMergeableAct(rel, add->rhs.id);
    // A foldable lhs is enough by itself. A foldable rhs counts only if the lhs can serve as the
    // residual: a model input plus a Clip read once stays as it is, but if the lhs is another
    // operator's output that only this add reads, and no activation, the lhs gets a chain.
    if (lhs_act || (rhs_act && IsResidual(rel, add->lhs.id))) {
      fixed.operators.push_back(node);
      continue;
    }
    // Read only once a chain is needed, so adds that were passed through above may have operands
    // that are not constant.
    const float scale = ConstantValue<ir::FloatVecConstant>(rel, add->lhs_scale);
    const int32_t zero_point = ConstantValue<ir::Int32VecConstant>(rel, add->lhs_zero_point);
    ir::QuantizedAdd rewired = *add;
    // The counter starts at 0 for a new id and rises with each chain. The chain is added to the
    // graph before the add that reads it.
    rewired.lhs.id = InsertFakeConv(fixed, add->lhs, scale, zero_point, chains_of[add->lhs.id]++);
    fixed.operators.emplace_back(rewired);
  }
  return TopologicalSort(std::move(fixed));
}

}  // namespace

ir::InternalModule PassFixResidual(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = FixResiduals(graph);
  return result;
}

}  // namespace ruvo::compile

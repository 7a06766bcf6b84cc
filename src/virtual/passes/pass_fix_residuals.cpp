/*
 * Rebuilds a graph node by node, copying it as it stands except for QuantizedAdd nodes, which may
 * get a requantizing convolution chain in front of one or both operands. Decisions are read from
 * the relations of the input graph while new nodes go to a separate output graph, so a chain added
 * for one add does not alter how a later add is judged. For an add, the scale test on the residual
 * side comes first and may swap the operands; the test for a foldable lhs then works on the
 * updated add. A final topological sort settles the order.
 */
#include "virtual/passes/pass_fix_residuals.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ir/relations.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/rewrite/conv_chain.h"
#include "virtual/rewrite/shape_checks.h"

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
  // A second reader would still need the activation's own output, so such a tensor counts as a
  // residual in IsResidual instead.
  return act && rel.consumers.at(id).size() == 1;
}

template <typename Constant>
auto OptionalConstant(const Relations& rel, const Tensor& t) {
  // The result is empty both when the producer is another kind of node and when its constant holds
  // no values. Just the first element is read, so a per-channel constant is represented by its
  // first channel.
  const auto* constant = rel.ops.at(t.id).get<Constant>();
  using Value = typename decltype(Constant::data)::value_type;
  return constant == nullptr || constant->data.empty() ? std::nullopt : std::optional<Value>(constant->data[0]);
}

template <typename Constant>
auto ConstantValue(const Relations& rel, const Tensor& t) {
  const auto value = OptionalConstant<Constant>(rel, t);
  if (!value) throw std::invalid_argument("Residual operand needs a constant scale and zero point, not " + t.id);
  return *value;
}

// A byte domain: scale, zero point and type.
struct Domain {
  float scale = 1.0f;
  int32_t zero_point = 0;
  bool is_signed = false;

  // The limits belong to the byte type, not to the values seen in the tensor: -128 to 127 when
  // signed, 0 to 255 otherwise.
  int32_t Min() const { return is_signed ? -128 : 0; }
  int32_t Max() const { return is_signed ? 127 : 255; }
};

std::optional<Domain> DomainOf(const Relations& rel, const Tensor& t, const Tensor& scale, const Tensor& zero_point) {
  const auto s = OptionalConstant<ir::FloatVecConstant>(rel, scale);
  const auto z = OptionalConstant<ir::Int32VecConstant>(rel, zero_point);
  // An empty result lets FixResiduals skip the scale test for this add, where ConstantValue would
  // throw.
  if (!s || !z) return std::nullopt;
  return Domain{*s, *z, t.type == DataType::Int8};
}

// The finest residual scale in whose 9 bits the general act unit carries the
// act side's calibrated range, half its byte range, before the two join.
float FinestResidualScale(const Domain& act) {
  // The two divisors are the positive and negative reach of a signed 9-bit value. For an unsigned
  // act side with scale 0.1 and zero point 0, top is 25.5 / 255 = 0.1 and bottom is 0, so the
  // result is 0.05: the range is 510 steps of 0.05, and half of that just fits in 255. A residual
  // scale of 0.04 is then too fine, while 0.06 can stay.
  const double top = (act.Max() - act.zero_point) * static_cast<double>(act.scale) / 255.0;
  const double bottom = (act.zero_point - act.Min()) * static_cast<double>(act.scale) / 256.0;
  return static_cast<float>(std::max(top, bottom) / 2.0);
}

// Scale and zero point must move with their operand. The sum does not depend on operand order, so
// the output fields stay as they are.
ir::QuantizedAdd Swapped(const ir::QuantizedAdd& add) {
  ir::QuantizedAdd s = add;
  std::swap(s.lhs, s.rhs);
  std::swap(s.lhs_scale, s.rhs_scale);
  std::swap(s.lhs_zero_point, s.rhs_zero_point);
  return s;
}

// Appends the chain that requantizes x from `from` to `to` and returns its
// output with the domain's constants.
struct Chained {
  Tensor output;
  QuantParams domain;
};
Chained InsertFakeConv(ir::InternalGraph& graph, const Tensor& x, const Domain& from, const Domain& to, int n) {
  const int32_t channels = Dim(x, 1);
  const auto per_channel = static_cast<size_t>(channels);
  // The counter n keeps ids apart when one tensor gets several chains: tensor "t" yields
  // "fake_conv_t_0", then "fake_conv_t_1".
  const std::string prefix = "fake_conv_" + x.id + "_" + std::to_string(n);
  ConvChain chain;
  chain.prefix = prefix;
  chain.input = x;
  // One weight of 1 per channel, with as many groups as channels, passes each channel through on
  // its own without mixing or scaling.
  chain.weights = graph.Add<ir::Int8VecConstant>(prefix + "_weights", DataType::Int8, ShapeOf({channels, 1, 1, 1}),
                                                 std::vector<int8_t>(per_channel, 1));
  // Weights of one leave the accumulator in the input's scale, so the same per-channel list serves
  // as the convolution's scales and as the source scales of the requantize.
  const std::vector<float> scales(per_channel, from.scale);
  chain.conv_quantization = AddConvQuantization(graph, prefix, scales, from.zero_point);
  chain.bias = graph.Add<ir::Int32VecConstant>(prefix + "_bias", DataType::Int32, ShapeOf({channels}),
                                               std::vector<int32_t>(per_channel, 0));
  chain.requant_quantization = AddRequantQuantization(graph, prefix, scales, to.scale, to.zero_point);
  chain.groups = channels;
  chain.output_channels = channels;
  // Type and shape are those of x, which lets the caller redirect an add operand by replacing its
  // id alone.
  chain.output = Tensor{x.type, x.shape, prefix + "_cast"};
  AppendConvChain(graph, chain);
  return {chain.output, chain.requant_quantization.output};
}

// `d` on a coarser scale: the low end stays where it was.
Domain Coarsened(const Domain& d, float scale) {
  // Going from scale 0.04 to 0.05 with an unsigned zero point of 128 gives 128 * 0.04 / 0.05 =
  // 102.4 steps, so the new zero point is 102. The low end moves from -5.12 to -5.1, within
  // rounding, while the high end grows from 5.08 to 7.65. A coarser scale means fewer steps, so a
  // zero point inside the byte range stays inside it.
  const double steps = static_cast<double>(d.zero_point - d.Min()) * d.scale / scale;
  return Domain{scale, d.Min() + static_cast<int32_t>(std::lround(steps)), d.is_signed};
}

ir::InternalGraph FixResiduals(const ir::InternalGraph& graph, bool nine_bit_act) {
  const Relations rel(graph);
  // Counts the chains made per source tensor over the whole graph, since different adds may read
  // the same tensor.
  std::map<std::string, int> chains_of;
  ir::InternalGraph fixed;
  fixed.operators.reserve(graph.operators.size());
  const auto chain = [&](const Tensor& x, const Domain& from, const Domain& to) {
    return InsertFakeConv(fixed, x, from, to, chains_of[x.id]++);
  };
  for (const auto& node : graph.operators) {
    const auto* original = node.get<ir::QuantizedAdd>();
    if (original == nullptr) {
      fixed.operators.push_back(node);
      continue;
    }
    ir::QuantizedAdd add = *original;
    // The act side is the lhs, unless only the rhs can be one.
    bool rhs_acts = !IsMergeableAct(rel, add.lhs.id) && IsMergeableAct(rel, add.rhs.id) && IsResidual(rel, add.lhs.id);
    if (nine_bit_act) {
      // A view with the act side first, so the test below needs one form. The add itself keeps its
      // operand order unless a chain is inserted.
      const ir::QuantizedAdd act_first = rhs_acts ? Swapped(add) : add;
      const auto act = DomainOf(rel, act_first.lhs, act_first.lhs_scale, act_first.lhs_zero_point);
      const auto residual = DomainOf(rel, act_first.rhs, act_first.rhs_scale, act_first.rhs_zero_point);
      // Without constant parameters on both sides there is nothing to compare, and the add goes on
      // to the act side test unchanged.
      if (act && residual && FinestResidualScale(*act) > residual->scale) {
        // The residual joins through a chain onto that coarser scale.
        add = act_first;
        // The swap has already put the act side on the lhs, so the flag must be cleared; the check
        // below then looks at the new lhs. If that is not mergeable either, the same add gets a
        // second chain, on its lhs.
        rhs_acts = false;
        const Chained coarse = chain(add.rhs, *residual, Coarsened(*residual, FinestResidualScale(*act)));
        add.rhs.id = coarse.output.id;
        // The add has to read the coarse scale and zero point together with the new tensor,
        // otherwise it would interpret the rescaled bytes in the old domain.
        add.rhs_scale = coarse.domain.scale;
        add.rhs_zero_point = coarse.domain.zero_point;
      }
    }
    if (rhs_acts || IsMergeableAct(rel, add.lhs.id)) {
      fixed.operators.emplace_back(add);
      continue;
    }
    // Source and target domain are the same, so the chain preserves the values and the add keeps
    // its lhs scale and zero point; the id is all that changes.
    const Domain lhs{ConstantValue<ir::FloatVecConstant>(rel, add.lhs_scale),
                     ConstantValue<ir::Int32VecConstant>(rel, add.lhs_zero_point), add.lhs.type == DataType::Int8};
    add.lhs.id = chain(add.lhs, lhs, lhs).output.id;
    fixed.operators.emplace_back(add);
  }
  return TopologicalSort(std::move(fixed));
}

}  // namespace

ir::InternalModule PassFixResidual(const ir::InternalModule& mod, const vyn::Arch& arch) {
  const bool nine_bit_act = !IsOlvet1(arch);
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = FixResiduals(graph, nine_bit_act);
  return result;
}

}  // namespace ruvo::compile

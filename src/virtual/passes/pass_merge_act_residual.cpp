#include "virtual/passes/pass_merge_act_residual.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "arithmetic/act_stage.h"
#include "arithmetic/integer_arith.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/params/clip_bounds.h"
#include "virtual/passes/pass_prune_graph.h"
#include "virtual/rewrite/match_rewrite.h"

namespace ruvo::compile {
namespace {

using execute::interpreter::ActStage;
using execute::interpreter::ActTypeCodes;

constexpr int32_t kActRegular = OpId<ir::ActRegular>();
constexpr int32_t kActResidual = OpId<ir::ActResidual>();
constexpr int32_t kVar = OpId<ir::Var>();
constexpr int32_t kMaxPool = OpId<ir::MaxPool2d>();
constexpr int32_t kUpsampling = OpId<ir::Upsampling>();
// A concatenation, or a Clip that becomes an act layer of its own later, can
// only be the residual side.
constexpr int32_t kConcat = OpId<ir::Concatenate>();
constexpr int32_t kClipOp = OpId<ir::Clip>();

const std::vector<int32_t> kConsumerRoots = {OpId<ir::QuantizedConv2d>(), OpId<ir::Clip>(), OpId<ir::OutputNode>(),
                                             OpId<ir::QuantizedTransConv2d>()};

OpTypePattern AddOf(const std::vector<int32_t>& operands) {
  return OpTypePattern{{OpId<ir::QuantizedAdd>()}, {{operands, {}}, {operands, {}}}};
}

OpTypePattern ReadBy(const OpTypePattern& add) { return OpTypePattern{kConsumerRoots, {add}}; }

const OpTypePattern kP1 = ReadBy(AddOf({kActRegular, kVar, kMaxPool, kUpsampling, kConcat, kClipOp}));
const OpTypePattern kP2 = AddOf({kActRegular, kVar, kMaxPool, kUpsampling, kConcat, kClipOp});
const OpTypePattern kP3 = ReadBy(AddOf({kActRegular, kActResidual, kMaxPool, kUpsampling, kConcat, kClipOp}));
const OpTypePattern kP4 = AddOf({kActRegular, kActResidual, kVar, kMaxPool, kUpsampling, kConcat, kClipOp});

// The producers before their readers, each once.
void KeepMatch(const NodeMatch& add, const NodeMatch* root, std::vector<NodeDef>* new_nodes) {
  const NodeDef& lhs = add.inputs.at(0).node;
  const NodeDef& rhs = add.inputs.at(1).node;
  new_nodes->push_back(lhs);
  if (rhs.name != lhs.name) new_nodes->push_back(rhs);
  new_nodes->push_back(add.node);
  if (root != nullptr) new_nodes->push_back(root->node);
}

std::optional<IntBounds> TypeRange(ir::DataType type) {
  if (type == ir::DataType::Int8) return IntBounds{-128, 127};
  if (type == ir::DataType::UInt8) return IntBounds{0, 255};
  return std::nullopt;
}

// The first value of a constant tensor; none when no constant holds it.
template <typename Constant>
auto FirstValue(const Relations& rel, const ir::Tensor& t) {
  using Value = typename decltype(Constant::data)::value_type;
  const ir::InternalOperator* producer = rel.ops.find(t.id);
  const Constant* c = producer == nullptr ? nullptr : producer->template get<Constant>();
  return c == nullptr || c->data.empty() ? std::nullopt : std::optional<Value>(c->data.front());
}

// The act side's activation as the ActResidual applies it, in the add's
// output domain.
struct CarriedActivation {
  int32_t clip_min = 0;  // both 0: no clip
  int32_t clip_max = 0;
  // The act side applies nothing, so a Clip after the add may be folded in
  // when its lower end is the add's real 0, that is this output value.
  std::optional<int32_t> clip_fold_floor;
};

// What G's activation becomes in the ActResidual that replaces G then A; none
// when the ActResidual cannot compute what the pair computes. G's clip stage
// clamps to real [0, top]; the saturation of its output type clamps to
// [(min - zero point), (max - zero point)] steps, a ReLU when the lower end is
// real 0. The ActResidual clips its act side to real [0, clip_max] before the
// residual joins, and its hard-swish stage clips nothing.
std::optional<CarriedActivation> CarryActivation(const ir::ActRegular& g, const ir::QuantizedAdd& a,
                                                 const Relations& rel, ActTypeCodes codes) {
  const std::optional<IntBounds> g_range = TypeRange(g.output.type);
  const std::optional<IntBounds> a_range = TypeRange(a.output.type);
  const auto g_scale = FirstValue<ir::FloatVecConstant>(rel, g.output_scale);
  const auto g_zero = FirstValue<ir::Int32VecConstant>(rel, g.output_zero_point);
  const auto a_scale = FirstValue<ir::FloatVecConstant>(rel, a.output_scale);
  const auto a_zero = FirstValue<ir::Int32VecConstant>(rel, a.output_zero_point);
  if (!g_range || !a_range || !g_scale || !g_zero || !a_scale || !a_zero) return std::nullopt;
  const int32_t zg = *g_zero;
  // An output type whose real lower end lies above 0 clamps there; nothing
  // in the ActResidual does.
  if (zg < g_range->min) return std::nullopt;
  const bool floor_at_zero = zg == g_range->min;
  const bool narrower = !execute::interpreter::IsFullRange(g.output.type, g.clip_min, g.clip_max);
  int64_t top = 0;  // G's upper bound in its own steps above its zero point
  switch (execute::interpreter::ChooseActStage(narrower, g.act_type, codes)) {
    case ActStage::kNone:
      if (!floor_at_zero) {
        const bool passes_through = g.act_type == codes.clip && g.negative_slope <= 0.0;
        return CarriedActivation{0, 0, passes_through ? std::optional<int32_t>(*a_zero) : std::nullopt};
      }
      // With a clip any other code selects hard-swish.
      if (g.act_type != codes.clip) return std::nullopt;
      top = g_range->max - zg;
      break;
    case ActStage::kClip:
      if (g.clip_min != zg) return std::nullopt;
      top = std::min(g.clip_max, g_range->max) - zg;
      break;
    case ActStage::kHardSwish:
      if (floor_at_zero || g.act_type != codes.hard_swish || g.scale_factor != 1.0 / 6.0) return std::nullopt;
      return CarriedActivation{};
  }
  // Rounded as the add rounds its operands, so the top lands where the pair's does.
  const int64_t steps = execute::RoundToFloatNearestEven(
      static_cast<double>(std::max<int64_t>(top, 0)) *
      (static_cast<double>(*g_scale) / static_cast<double>(*a_scale)));
  const int64_t clip_max = std::clamp<int64_t>(steps + *a_zero, a_range->min, a_range->max);
  // (0, 0) would read as no clip at all.
  if (*a_zero == 0 && clip_max == 0) return std::nullopt;
  return CarriedActivation{*a_zero, static_cast<int32_t>(clip_max), std::nullopt};
}

// Whether the ActResidual's clip after the residual computes the Clip.
bool FoldsIn(const CarriedActivation& carried, const ir::Clip& clip, const ir::QuantizedAdd& a) {
  const IntBounds bounds = TruncatedBounds(clip);
  const std::optional<IntBounds> a_range = TypeRange(a.output.type);
  if (!carried.clip_fold_floor || !a_range || (bounds.min == 0 && bounds.max == 0)) return false;
  return std::max(bounds.min, a_range->min) == *carried.clip_fold_floor;
}

// Whether the node named `name` reads tensor `id`, directly or through
// other nodes.
bool DependsOn(const Relations& rel, const std::string& name, const std::string& id) {
  std::vector<std::string> todo{name};
  std::set<std::string> seen;
  while (!todo.empty()) {
    const std::string next = std::move(todo.back());
    todo.pop_back();
    if (!seen.insert(next).second || rel.inputs.count(next) == 0) continue;
    for (const std::string& input : rel.inputs.at(next)) {
      if (input == id) return true;
      todo.push_back(input);
    }
  }
  return false;
}

// Whether the other operand is computed from the convolution result that
// act_side's ActRegular reads. The ActResidual keeps that result in its
// accumulator until the residual joins, so the accumulator's other act would
// have to run before the ActResidual and after it at once: on the act unit
// the two chains wait on each other.
bool ResultFeedsOtherSide(const Relations& rel, const NodeDef& act_side, const NodeDef& other) {
  const auto* g = act_side.node.get<ir::ActRegular>();
  return g != nullptr && DependsOn(rel, other.name, g->input.id);
}

// Whether side, an ActRegular read by the add alone, can be the act side.
bool FoldableAlone(const Relations& rel, const NodeDef& side, const ir::QuantizedAdd& add, ActTypeCodes codes) {
  const auto* g = side.node.get<ir::ActRegular>();
  return g != nullptr && rel.consumers.at(side.name).size() == 1 && CarryActivation(*g, add, rel, codes);
}

// Rewrites one match; returns false when it left the match as it was.
bool Transform(const NodeMatch& match, const Relations& rel, std::vector<NodeDef>* new_nodes, bool has_consumer_root,
               ActTypeCodes codes) {
  const NodeMatch& add_match = has_consumer_root ? match.inputs.at(0) : match;
  const ir::QuantizedAdd& add = *add_match.node.node.get<ir::QuantizedAdd>();
  const NodeDef& lhs = add_match.inputs.at(0).node;
  const NodeDef& rhs = add_match.inputs.at(1).node;
  bool lhs_is_residual = rel.consumers.at(lhs.name).size() >= 2 || lhs.node.is<ir::Var>();
  const bool lhs_folds = FoldableAlone(rel, lhs, add, codes) && !ResultFeedsOtherSide(rel, lhs, rhs);
  if (!lhs_is_residual && !lhs_folds && FoldableAlone(rel, rhs, add, codes) &&
      !ResultFeedsOtherSide(rel, rhs, lhs)) {
    lhs_is_residual = true;
  }
  const NodeDef& act_side = lhs_is_residual ? rhs : lhs;
  const NodeDef& residual_side = lhs_is_residual ? lhs : rhs;
  const auto* g = act_side.node.get<ir::ActRegular>();
  const std::optional<CarriedActivation> carried =
      g == nullptr ? std::nullopt : CarryActivation(*g, add, rel, codes);
  if (!carried) {
    KeepMatch(add_match, has_consumer_root ? &match : nullptr, new_nodes);
    return false;
  }

  ir::ActResidual r;
  r.input0 = g->input;
  r.input1 = lhs_is_residual ? add.lhs : add.rhs;
  r.bias0 = g->bias;
  r.input0_scale = g->input_scale;
  r.input0_zero_point = g->input_zero_point;
  r.input1_scale = lhs_is_residual ? add.lhs_scale : add.rhs_scale;
  r.input1_zero_point = lhs_is_residual ? add.lhs_zero_point : add.rhs_zero_point;
  r.output_scale = add.output_scale;
  r.output_zero_point = add.output_zero_point;
  r.output = add.output;
  r.clip_min = carried->clip_min;
  r.clip_max = carried->clip_max;
  r.nagative_slope = g->negative_slope;
  r.act_type = g->act_type;
  if (has_consumer_root) {
    const auto* clip = match.node.node.get<ir::Clip>();
    if (clip != nullptr && FoldsIn(*carried, *clip, add)) {
      const IntBounds bounds = TruncatedBounds(*clip);
      r.output = clip->output;
      r.clip_min = bounds.min;
      r.clip_max = bounds.max;
      r.add_before_act = true;
    } else {
      new_nodes->push_back(match.node);
    }
  }
  new_nodes->push_back(residual_side);
  new_nodes->push_back(NodeDefOf(r, {r.input0.id, r.input1.id, r.bias0.id, r.input0_scale.id, r.input0_zero_point.id,
                                     r.input1_scale.id, r.input1_zero_point.id, r.output_scale.id,
                                     r.output_zero_point.id}));
  return true;
}

std::pair<bool, ir::InternalGraph> ApplyTransform(ir::InternalGraph graph, const OpTypePattern& pattern,
                                                  bool has_consumer_root, ActTypeCodes codes) {
  bool changed = false;
  ir::InternalGraph result =
      RewriteMatches(std::move(graph), pattern, [&](const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* nodes) {
        changed = Transform(match, rel, nodes, has_consumer_root, codes) || changed;
      });
  return {changed, std::move(result)};
}

ir::InternalGraph MergeResiduals(ir::InternalGraph graph, ActTypeCodes codes) {
  graph = ApplyTransform(std::move(graph), kP1, true, codes).second;
  graph = ApplyTransform(std::move(graph), kP2, false, codes).second;
  // An add that reads another add's result matches once that add is merged.
  for (const auto& [pattern, has_root] : {std::pair{&kP3, true}, std::pair{&kP4, false}}) {
    for (bool changed = true; changed;) std::tie(changed, graph) = ApplyTransform(std::move(graph), *pattern, has_root, codes);
  }
  return graph;
}

}  // namespace

ir::InternalModule passMergeResidualActivation(const ir::InternalModule& mod, const vyn::Arch& arch) {
  const ActTypeCodes codes =
      IsOlvet1(arch) ? execute::interpreter::kOlvet1ActTypes : execute::interpreter::kGeneralActTypes;
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    result.AddFunction(name) = TopologicalSort(PruneGraph(MergeResiduals(graph, codes)));
  }
  return result;
}

}  // namespace ruvo::compile

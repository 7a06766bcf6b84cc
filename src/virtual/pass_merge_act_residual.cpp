/*
 * Merges a quantized addition with the ActRegular that produces one operand, giving one
 * ActResidual. MergeResiduals runs four patterns over a graph, and Transform decides for each
 * match which operand is the act side and whether to rewrite or to hand the nodes back through
 * KeepMatch. Patterns with a reader above the add run before those without, so that a Clip can be
 * folded in. DropUnread and TopologicalSort then tidy the graph, in that order.
 */
#include "virtual/pass_merge_act_residual.h"

#include <tuple>
#include <utility>
#include <vector>

#include "virtual/clip_bounds.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/match_rewrite.h"

namespace ruvo::compile {
namespace {

constexpr int32_t kActRegular = OpId<ir::ActRegular>();
constexpr int32_t kActResidual = OpId<ir::ActResidual>();
constexpr int32_t kVar = OpId<ir::Var>();
constexpr int32_t kMaxPool = OpId<ir::MaxPool2d>();
constexpr int32_t kUpsampling = OpId<ir::Upsampling>();

const std::vector<int32_t> kConsumerRoots = {OpId<ir::QuantizedConv2d>(), OpId<ir::Clip>(), OpId<ir::OutputNode>(),
                                             OpId<ir::QuantizedTransConv2d>()};

// Both operands accept the same kinds, so a match does not say which side is the act layer;
// Transform works that out.
OpTypePattern AddOf(const std::vector<int32_t>& operands) {
  return OpTypePattern{{OpId<ir::QuantizedAdd>()}, {{operands, {}}, {operands, {}}}};
}

OpTypePattern ReadBy(const OpTypePattern& add) { return OpTypePattern{kConsumerRoots, {add}}; }

const OpTypePattern kP1 = ReadBy(AddOf({kActRegular, kVar, kMaxPool, kUpsampling}));
const OpTypePattern kP2 = AddOf({kActRegular, kVar, kMaxPool, kUpsampling});
// Accepts an ActResidual as operand, which the first two patterns do not, because an earlier merge
// may have turned an operand into one.
const OpTypePattern kP3 = ReadBy(AddOf({kActRegular, kActResidual, kMaxPool, kUpsampling}));
const OpTypePattern kP4 = AddOf({kActRegular, kActResidual, kVar, kMaxPool, kUpsampling});

// The producers before their readers, each once.
void KeepMatch(const NodeMatch& add, const NodeMatch* root, std::vector<NodeDef>* new_nodes) {
  const NodeDef& lhs = add.inputs.at(0).node;
  const NodeDef& rhs = add.inputs.at(1).node;
  new_nodes->push_back(lhs);
  // Both operands can be the same node, which must not be added twice.
  if (rhs.name != lhs.name) new_nodes->push_back(rhs);
  new_nodes->push_back(add.node);
  if (root != nullptr) new_nodes->push_back(root->node);
}

// Rewrites one match; returns false when it left the match as it was.
bool Transform(const NodeMatch& match, const Relations& rel, std::vector<NodeDef>* new_nodes, bool has_consumer_root) {
  const NodeMatch& add_match = has_consumer_root ? match.inputs.at(0) : match;
  const ir::QuantizedAdd& add = *add_match.node.node.get<ir::QuantizedAdd>();
  const NodeDef& lhs = add_match.inputs.at(0).node;
  const NodeDef& rhs = add_match.inputs.at(1).node;
  // An lhs with several readers has to survive the merge, and a model input has no act layer to
  // merge, so either becomes the second input. Otherwise the lhs is the act side, even when only
  // the rhs is an ActRegular.
  const bool lhs_is_residual = rel.consumers.at(lhs.name).size() >= 2 || lhs.node.is<ir::Var>();
  const NodeDef& act_side = lhs_is_residual ? rhs : lhs;
  const NodeDef& residual_side = lhs_is_residual ? lhs : rhs;
  const auto* g = act_side.node.get<ir::ActRegular>();
  if (g == nullptr) {
    KeepMatch(add_match, has_consumer_root ? &match : nullptr, new_nodes);
    return false;
  }

  ir::ActResidual r;
  r.input0 = g->input;
  // Tensor, scale and zero point of the second input must come from the same side of the add.
  r.input1 = lhs_is_residual ? add.lhs : add.rhs;
  r.bias0 = g->bias;
  r.input0_scale = g->input_scale;
  r.input0_zero_point = g->input_zero_point;
  r.input1_scale = lhs_is_residual ? add.lhs_scale : add.rhs_scale;
  r.input1_zero_point = lhs_is_residual ? add.lhs_zero_point : add.rhs_zero_point;
  r.output_scale = add.output_scale;
  r.output_zero_point = add.output_zero_point;
  r.output = add.output;
  r.nagative_slope = g->negative_slope;
  r.act_type = g->act_type;
  if (has_consumer_root) {
    if (const auto* clip = match.node.node.get<ir::Clip>()) {
      const IntBounds bounds = TruncatedBounds(*clip);
      // The node now stands for the Clip as well, so it produces the Clip's tensor and the Clip is
      // not handed back.
      r.output = clip->output;
      r.clip_min = bounds.min;
      r.clip_max = bounds.max;
      r.add_before_act = true;
    } else {
      // Other readers stay as they are: they read add.output, which the ActResidual now produces.
      // The reader lands ahead of its producer here; the closing TopologicalSort restores the
      // order.
      new_nodes->push_back(match.node);
    }
  }
  // Still read as input1, so it is kept, while the ActRegular and the add are left out.
  new_nodes->push_back(residual_side);
  new_nodes->push_back(NodeDefOf(r, {r.input0.id, r.input1.id, r.bias0.id, r.input0_scale.id, r.input0_zero_point.id,
                                     r.input1_scale.id, r.input1_zero_point.id, r.output_scale.id,
                                     r.output_zero_point.id}));
  return true;
}

std::pair<bool, ir::InternalGraph> ApplyTransform(const ir::InternalGraph& graph, const OpTypePattern& pattern,
                                                  bool has_consumer_root) {
  bool changed = false;
  ir::InternalGraph result =
      RewriteMatches(graph, pattern, [&](const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* nodes) {
        // Transform has to stand first: with changed on the left, the short circuit would skip it
        // after the first rewrite and those matches would add no nodes.
        changed = Transform(match, rel, nodes, has_consumer_root) || changed;
      });
  return {changed, std::move(result)};
}

ir::InternalGraph MergeResiduals(ir::InternalGraph graph) {
  // Run before kP2, which would merge the add without looking at its reader and so leave a Clip
  // behind as a separate node.
  graph = ApplyTransform(graph, kP1, true).second;
  graph = ApplyTransform(graph, kP2, false).second;
  // An add that reads another add's result matches once that add is merged.
  for (const auto& [pattern, has_root] : {std::pair{&kP3, true}, std::pair{&kP4, false}}) {
    // Only real rewrites count as a change, so matches that are put back do not keep the loop
    // going; each rewrite uses up one add.
    for (bool changed = true; changed;) std::tie(changed, graph) = ApplyTransform(graph, *pattern, has_root);
  }
  return graph;
}

// One sweep: nodes nobody reads go, except the output node.
ir::InternalGraph DropUnread(const ir::InternalGraph& graph) {
  // Readers are counted on the incoming graph, so a node read only by a dropped node is still
  // kept.
  const Relations rel(graph);
  ir::InternalGraph kept;
  for (const auto& node : graph.operators) {
    if (node.is<ir::OutputNode>() || !rel.consumers.at(node.Visit(GetTensor{}).id).empty()) {
      kept.operators.push_back(node);
    }
  }
  return kept;
}

}  // namespace

ir::InternalModule passMergeResidualActivation(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    result.AddFunction(name) = TopologicalSort(DropUnread(MergeResiduals(graph)));
  }
  return result;
}

}  // namespace ruvo::compile

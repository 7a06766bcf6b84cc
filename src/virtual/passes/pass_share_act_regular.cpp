/*
 * Merges, within each function, ActRegular nodes that turn the same input into the same output.
 * Replacements maps the output id of each dropped node to that of the kept one, Share rewires a
 * copy of the graph through that map, and the topological sort then sheds the nodes that lost
 * their readers. A graph with nothing to merge comes back as a plain copy, in its old node order.
 */
#include "virtual/passes/pass_share_act_regular.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ir/relations.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/rewrite/tensor_input_visitor.h"

namespace ruvo::compile {
namespace {

// Whether two tensors hold the same constant values; a tensor no constant
// produces equals only itself.
bool SameValues(const Relations& rel, const ir::Tensor& a, const ir::Tensor& b) {
  // The id test comes before the producer lookup, so a tensor without a producer still equals
  // itself.
  if (a.id == b.id) return true;
  const ir::InternalOperator* pa = rel.ops.find(a.id);
  const ir::InternalOperator* pb = rel.ops.find(b.id);
  if (pa == nullptr || pb == nullptr) return false;
  // Only int32 and float constants are compared by content. Anything else falls through to false,
  // which costs a merge but cannot join two different nodes.
  if (const auto* ia = pa->get<ir::Int32VecConstant>()) {
    const auto* ib = pb->get<ir::Int32VecConstant>();
    return ib != nullptr && ia->data == ib->data;
  }
  if (const auto* fa = pa->get<ir::FloatVecConstant>()) {
    const auto* fb = pb->get<ir::FloatVecConstant>();
    return fb != nullptr && fa->data == fb->data;
  }
  return false;
}

// The input must be the same tensor, while bias, scales and zero points may be separate constants
// with equal values. Output type and shape are compared too, because readers of the dropped output
// get only a new id.
bool SameBytes(const Relations& rel, const ir::ActRegular& a, const ir::ActRegular& b) {
  return a.input.id == b.input.id && a.output.type == b.output.type && a.output.shape == b.output.shape &&
         a.clip_min == b.clip_min && a.clip_max == b.clip_max && a.negative_slope == b.negative_slope &&
         a.act_type == b.act_type && a.scale_factor == b.scale_factor && SameValues(rel, a.bias, b.bias) &&
         SameValues(rel, a.input_scale, b.input_scale) && SameValues(rel, a.input_zero_point, b.input_zero_point) &&
         SameValues(rel, a.output_scale, b.output_scale) &&
         SameValues(rel, a.output_zero_point, b.output_zero_point);
}

std::set<std::string> ModelOutputs(const ir::InternalGraph& graph) {
  std::set<std::string> ids;
  for (const auto& node : graph.operators) {
    if (const auto* out = node.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) ids.insert(t.id);
    }
  }
  return ids;
}

// Per ActRegular to drop, the ActRegular its readers read instead.
std::map<std::string, std::string> Replacements(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  const std::set<std::string> outputs = ModelOutputs(graph);
  // Per input tensor, the ActRegulars kept so far; model outputs first, so a
  // later equal output is not taken for the one kept.
  std::map<std::string, std::vector<const ir::ActRegular*>> kept;
  std::map<std::string, std::string> replaced;
  // Example: A is an inner tensor, B a model output, and both are equal. The first round keeps B,
  // the second maps A to B, whatever their node order.
  for (const bool output_pass : {true, false}) {
    for (const auto& node : graph.operators) {
      const auto* act = node.get<ir::ActRegular>();
      if (act == nullptr || (outputs.count(act->output.id) != 0) != output_pass) continue;
      auto& same_input = kept[act->input.id];
      const auto equal = std::find_if(same_input.begin(), same_input.end(),
                                      [&](const ir::ActRegular* k) { return SameBytes(rel, *k, *act); });
      if (equal != same_input.end() && !output_pass) {
        // The target is a kept node and so is never a key itself, which means one lookup resolves
        // a reader. Inputs are compared by their ids in the unchanged graph, so two nodes reading
        // A and B are not merged in the same call.
        replaced.emplace(act->output.id, (*equal)->output.id);
      } else {
        same_input.push_back(act);
      }
    }
  }
  return replaced;
}

ir::InternalGraph Share(const ir::InternalGraph& graph) {
  const std::map<std::string, std::string> replaced = Replacements(graph);
  if (replaced.empty()) return graph;
  ir::InternalGraph shared = graph;
  const TensorInputDataVisitor rewire([&replaced](ir::Tensor& t) {
    if (const auto found = replaced.find(t.id); found != replaced.end()) t.id = found->second;
  });
  for (auto& node : shared.operators) node.Visit(rewire);
  ir::InternalGraph sorted = TopologicalSort(std::move(shared));
  // The quantisation map is copied from the source graph, so it does not depend on what the sort
  // carries over.
  sorted.qparams = graph.qparams;
  return sorted;
}

}  // namespace

ir::InternalModule passShareEqualActRegulars(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) result.AddFunction(name) = Share(graph);
  return result;
}

}  // namespace ruvo::compile

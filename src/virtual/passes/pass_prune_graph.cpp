/*
 * Removes nodes without readers, either in one sweep or repeatedly until a sweep removes nothing.
 * Both module passes go through the same single-graph sweep, which judges every node by the
 * relations as they were before it began.
 */
#include "virtual/passes/pass_prune_graph.h"

#include "ir/ir_check.h"
#include "ir/relations.h"

namespace ruvo::compile {

ir::InternalGraph PruneGraph(const ir::InternalGraph& graph) {
  const Relations rel(graph);
  // Only the operators are carried over; the other fields of the result keep their defaults.
  ir::InternalGraph pruned;
  pruned.operators.reserve(graph.operators.size());
  for (const auto& node : graph.operators) {
    if (node.is<ir::OutputNode>() || !rel.ConsumersOf(node).empty()) {
      pruned.operators.push_back(node);
    }
  }
  return pruned;
}

ir::InternalModule PassPruneGraph(const ir::InternalModule& mod) {
  CheckSingleFunction(mod);
  const auto& [name, graph] = *mod.functions.begin();
  ir::InternalModule result;
  result.AddFunction(name) = PruneGraph(graph);
  return result;
}

ir::InternalModule PassPruneDeadBranches(const ir::InternalModule& mod) {
  ir::InternalModule pruned = PassPruneGraph(mod);
  size_t before = mod.functions.begin()->second.operators.size();
  // A dead chain a, b, c loses c in the first sweep, b in the second and a in the third; the
  // fourth leaves the size unchanged and ends the loop.
  while (pruned.functions.begin()->second.operators.size() < before) {
    before = pruned.functions.begin()->second.operators.size();
    pruned = PassPruneGraph(pruned);
  }
  return pruned;
}

}  // namespace ruvo::compile

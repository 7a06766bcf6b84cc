/*
 * Records the order of the Var nodes in each function and later rebuilds the node lists with those
 * inputs in front. The two halves are linked only by function name and output id, so both must
 * survive whatever runs in between. Recorded a, b and a later list c, b, a give a, b, c.
 */
#include "virtual/passes/pass_preserve_input_order.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "ir/relations.h"

namespace ruvo::compile {
namespace {

const ir::InternalOperator& ProducerOf(const ir::InternalGraph& graph, const std::string& id,
                                       const std::string& function) {
  // Empty nodes are skipped before the visit, since they have no output tensor to compare.
  const auto it = std::find_if(graph.operators.begin(), graph.operators.end(),
                               [&id](const auto& node) { return !node.empty() && node.Visit(GetTensor{}).id == id; });
  if (it == graph.operators.end()) {
    throw std::logic_error("Model input " + id + " of function " + function +
                           " is produced by no node");
  }
  return *it;
}

}  // namespace

InputOrder GetInputOrder(const ir::Module& mod) {
  InputOrder order;
  for (const auto& [name, graph] : mod.functions) {
    for (const auto& node : graph.operators) {
      // The entry is created by the first Var found, which is why a function without one gets
      // none.
      if (const auto* var = node.get<ir::Var>()) order[name].push_back(var->output.id);
    }
  }
  return order;
}

ir::InternalModule PassPreserveInputOrder(const ir::InternalModule& mod, const InputOrder& order) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    auto& restored = result.AddFunction(name);
    const auto& inputs = order.at(name);
    const std::set<std::string> recorded(inputs.begin(), inputs.end());
    for (const auto& id : inputs) restored.operators.push_back(ProducerOf(graph, id, name));
    for (const auto& node : graph.operators) {
      const auto* var = node.get<ir::Var>();
      // Var nodes are not copied here because the loop above has already placed the recorded ones;
      // copying them again would duplicate inputs.
      if (var == nullptr) {
        restored.operators.push_back(node);
      } else if (recorded.count(var->output.id) == 0) {
        // Dropping it would shift every later input buffer onto the wrong Var.
        throw std::logic_error("Model input " + var->output.id + " of function " + name +
                               " is missing from the recorded input order");
      }
    }
  }
  return result;
}

}  // namespace ruvo::compile

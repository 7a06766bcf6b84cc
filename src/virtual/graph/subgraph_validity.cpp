/*
 * Rejects subgraph shapes by walking the consumer lists of the relations breadth first. HasPath
 * answers whether one tensor leads to another, and GetOutputsToNode collects the tensors through
 * which a region reaches operators of one kind. The three validators combine these walks into
 * rules about concatenations and change nothing in the relations.
 */
#include "virtual/graph/subgraph_validity.h"

#include <deque>
#include <vector>

namespace ruvo::compile {

bool HasPath(const Relations& rel, const std::string& from, const std::string& to) {
  std::deque<std::string> queue{from};
  std::set<std::string> visited;
  while (!queue.empty()) {
    const std::string id = queue.front();
    queue.pop_front();
    visited.insert(id);
    for (const auto& consumer : rel.consumers.at(id)) {
      if (consumer == to) return true;
      // Skipping visited ids lets the walk end even where paths join again.
      if (visited.count(consumer) == 0) queue.push_back(consumer);
    }
  }
  return false;
}

// Returns the ids of the feeding tensors, not of the operators they feed. The consumers of start
// are handled first, so start itself is reported when it feeds a T directly.
template <typename T>
std::set<std::string> GetOutputsToNode(const Relations& rel, const std::string& start) {
  std::set<std::string> found;
  std::set<std::string> visited;
  std::deque<std::string> queue;
  for (const auto& consumer : rel.consumers.at(start)) {
    if (rel.ops.at(consumer).is<T>()) {
      found.insert(start);
    } else {
      queue.push_back(consumer);
    }
  }
  while (!queue.empty()) {
    const std::string id = queue.front();
    queue.pop_front();
    visited.insert(id);
    for (const auto& consumer : rel.consumers.at(id)) {
      if (rel.ops.at(consumer).is<T>()) {
        found.insert(id);
      } else if (visited.count(consumer) == 0) {
        queue.push_back(consumer);
      }
    }
  }
  return found;
}

// The template body is only visible in this source file, so a further kind T needs its own
// instantiation here to link.
template std::set<std::string> GetOutputsToNode<ir::OutputNode>(const Relations&, const std::string&);
template std::set<std::string> GetOutputsToNode<ir::Concatenate>(const Relations&, const std::string&);

bool ValidateConcatWithCommonVar(const Relations& rel) {
  std::set<std::string> shared_inputs;
  std::set<std::string> concats;
  for (const auto& id : rel.order) {
    const auto& op = rel.ops.at(id);
    if (op.is<ir::Var>() && rel.consumers.at(id).size() >= 2) shared_inputs.insert(id);
    if (op.is<ir::Concatenate>()) concats.insert(id);
  }
  for (const auto& concat : concats) {
    std::set<std::string> reached;
    for (const auto& input : rel.ops.at(concat).get<ir::Concatenate>()->inputs) {
      for (const auto& var : shared_inputs) {
        if (!HasPath(rel, var, input.id)) continue;
        // A second insertion of the same Var means that two inputs of this concatenation depend on
        // it, as when one Var feeds two convolutions that are then concatenated.
        if (!reached.insert(var).second) return false;
      }
    }
  }
  return true;
}

bool ValidateSubgraphMultipleCatOutputs(const Relations& rel) {
  if (rel.ops.at(kGraphOutputs).get<ir::OutputNode>()->outputs.size() <= 1) return true;
  for (const auto& id : rel.order) {
    if (!rel.ops.at(id).is<ir::Concatenate>() || rel.consumers.at(id).size() < 2) continue;
    // Distinct feeding tensors are counted, so two paths that meet before the output count once.
    if (GetOutputsToNode<ir::OutputNode>(rel, id).size() > 1) return false;
  }
  return true;
}

bool ValidateSubgraphActResIntoConcat(const Relations& rel) {
  for (const auto& id : rel.order) {
    if (rel.ops.at(id).is<ir::ActResidual>() && !GetOutputsToNode<ir::Concatenate>(rel, id).empty()) return false;
  }
  return true;
}

}  // namespace ruvo::compile

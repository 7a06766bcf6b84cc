/*
 * Counts, for each node, the inputs still waiting for their producer and releases the node once
 * that count reaches zero. Ready nodes sit in a min-heap of list positions, so ties go to the node
 * listed first.
 */
#include "quantizer/dependency_order.h"

#include <functional>
#include <map>
#include <queue>
#include <string>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/relations.h"

namespace ruvo::quantizer {

std::vector<ir::InternalOperator> SortInDependencyOrder(
    const std::vector<ir::InternalOperator>& nodes) {
  // The first node writing an id is its producer.
  std::map<std::string, size_t> producer;
  for (size_t i = 0; i < nodes.size(); ++i) {
    producer.emplace(nodes[i].Visit(compile::GetTensor{}).id, i);
  }
  const compile::Relations rel(nodes);
  std::vector<size_t> pending(nodes.size(), 0);
  std::vector<std::vector<size_t>> readers(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string id = nodes[i].Visit(compile::GetTensor{}).id;
    for (const auto& input : rel.inputs.at(id)) {
      const auto it = producer.find(input);
      // A node that reads its own id would otherwise wait for itself forever. An input listed
      // twice raises the count twice and adds two reader entries, so the count still returns to
      // zero.
      if (it == producer.end() || it->second == i) continue;
      ++pending[i];
      readers[it->second].push_back(i);
    }
  }
  // Among the ready nodes, the earliest in the list goes first.
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (pending[i] == 0) ready.push(i);
  }
  std::vector<ir::InternalOperator> sorted;
  sorted.reserve(nodes.size());
  while (!ready.empty()) {
    const size_t i = ready.top();
    ready.pop();
    sorted.push_back(nodes[i]);
    for (const size_t r : readers[i]) {
      if (--pending[r] == 0) ready.push(r);
    }
  }
  // Nodes on a cycle, and those behind it, never become ready, which leaves the result short.
  RUVO_CHECK_INPUT_OP(sorted.size(), ==, nodes.size(), "Graph nodes read each other in a cycle");
  return sorted;
}

}  // namespace ruvo::quantizer

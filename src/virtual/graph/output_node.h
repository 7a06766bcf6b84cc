#pragma once
// Every cut graph and subgraph ends in its output node, which lists its
// outputs; a graph that does not is refused before anything reads it.

#include <stdexcept>
#include <vector>

#include "ir/operators.h"

namespace ruvo::compile {

// The last node, internal or external; throws std::invalid_argument "Graph
// does not end in its output node" when it is another kind or absent.
template <typename Op>
const ir::OutputNode& RequireOutputNode(const std::vector<Op>& nodes) {
  const ir::OutputNode* out = nodes.empty() ? nullptr : nodes.back().template get<ir::OutputNode>();
  if (out == nullptr) throw std::invalid_argument("Graph does not end in its output node");
  return *out;
}

}  // namespace ruvo::compile

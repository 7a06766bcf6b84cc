#pragma once
// A graph rebuilt from chosen places of another's node list, for passes that
// take their graph from a caller who keeps it or handed over as a temporary.

#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "virtual/rewrite/moved_unless_const.h"

namespace ruvo::compile {

// The nodes at `positions`, each place named once: copied from a list the
// caller keeps and moved out of one it hands over. A handed-over list that
// the positions leave as it is becomes the result whole. Empty quantisation
// map, counter 0.
template <typename Nodes>
ir::InternalGraph NodesAt(Nodes& nodes, const std::vector<size_t>& positions) {
  ir::InternalGraph result;
  if constexpr (!std::is_const_v<Nodes>) {
    bool in_place = positions.size() == nodes.size();
    for (size_t i = 0; in_place && i < positions.size(); ++i) in_place = positions[i] == i;
    if (in_place) {
      result.operators = std::move(nodes);
      return result;
    }
  }
  // A node's move may throw, so a growing list would copy every node it
  // holds: the list is reserved first.
  result.operators.reserve(positions.size());
  for (const size_t p : positions) result.operators.push_back(MovedUnlessConst(nodes[p]));
  return result;
}

}  // namespace ruvo::compile

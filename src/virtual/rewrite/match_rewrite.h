#pragma once
// The frame the matcher-based passes share: a graph's relations index, its
// GraphDef, one MatchAndTransform with the pass's rewrite, and the result
// converted back; plus the builders of chain patterns and new nodes.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "ir/relations.h"
#include "virtual/rewrite/pattern_matching.h"

namespace ruvo::compile {

// Appends the nodes that replace one match. `rel` indexes the graph before
// the rewrite, for looking up producers and readers.
using MatchRewrite =
    std::function<void(const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* new_nodes)>;

// The rewritten graph: empty quantisation map, counter 0. Throws what the
// matcher throws (std::invalid_argument "Nodes are not preserved" when a
// rewrite drops a node read outside its match).
ir::InternalGraph RewriteMatches(const ir::InternalGraph& graph, const OpTypePattern& pattern,
                                 const MatchRewrite& rewrite);
// The same for a graph handed over: where nothing can match, its nodes move
// to the result instead of being copied.
ir::InternalGraph RewriteMatches(ir::InternalGraph&& graph, const OpTypePattern& pattern,
                                 const MatchRewrite& rewrite);

// Every function, in name order.
ir::InternalModule RewriteMatches(const ir::InternalModule& mod, const OpTypePattern& pattern,
                                  const MatchRewrite& rewrite);
ir::InternalModule RewriteMatches(ir::InternalModule&& mod, const OpTypePattern& pattern,
                                  const MatchRewrite& rewrite);

// A chain, root first: each level's node reads the next level's through its
// first input; the last level has no input pattern.
OpTypePattern ChainPattern(const std::vector<std::vector<int32_t>>& levels);

// The match one level down each first input, `depth` times.
const NodeMatch& FirstInputAt(const NodeMatch& match, size_t depth);

// A new node named by its record's output tensor.
template <typename Op>
NodeDef NodeDefOf(const Op& op, std::vector<std::string> inputs) {
  return NodeDef{op.output.id, OpId<Op>(), ir::InternalOperator{op}, std::move(inputs)};
}

}  // namespace ruvo::compile

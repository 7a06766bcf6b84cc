#include "virtual/rewrite/match_rewrite.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "virtual/rewrite/moved_unless_const.h"
#include "virtual/rewrite/nodes_at.h"

namespace ruvo::compile {

namespace {

// Whether every node of the pattern finds a node of one of its kinds in the
// graph: a match needs one at each.
bool KindsPresent(const std::vector<bool>& present, const OpTypePattern& pattern) {
  const bool any = pattern.ops.size() == 1 && pattern.ops.front() == kAnyOp;
  const bool found = any || std::any_of(pattern.ops.begin(), pattern.ops.end(), [&](int32_t op) {
                       return op >= 0 && static_cast<size_t>(op) < present.size() && present[op];
                     });
  return found && std::all_of(pattern.inputs.begin(), pattern.inputs.end(),
                              [&](const OpTypePattern& input) { return KindsPresent(present, input); });
}

bool CanMatch(const ir::InternalGraph& graph, const OpTypePattern& pattern) {
  std::vector<bool> present;
  for (const auto& node : graph.operators) {
    if (node.index() < 0) continue;
    const auto kind = static_cast<size_t>(node.index());
    if (kind >= present.size()) present.resize(kind + 1, false);
    present[kind] = true;
  }
  return KindsPresent(present, pattern);
}

// The graph as its relations index lists it: every node in place, a
// repeated id standing for the last node of that id. Nodes of a graph handed
// over move; a node standing at an earlier place too is copied there first.
template <typename Graph>
ir::InternalGraph Relisted(Graph& graph) {
  auto& nodes = graph.operators;
  std::vector<size_t> last_of(nodes.size());
  bool repeated = false;
  {
    std::unordered_map<std::string_view, size_t> last;
    last.reserve(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) last[nodes[i].Visit(GetTensor{}).id] = i;
    for (size_t i = 0; i < nodes.size(); ++i) {
      last_of[i] = last.at(nodes[i].Visit(GetTensor{}).id);
      repeated = repeated || last_of[i] != i;
    }
  }
  if (!repeated) return NodesAt(nodes, last_of);
  ir::InternalGraph result;
  result.operators.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (last_of[i] == i) {
      result.operators.push_back(MovedUnlessConst(nodes[i]));
    } else {
      result.operators.push_back(nodes[last_of[i]]);
    }
  }
  return result;
}

ir::InternalGraph Rewritten(const ir::InternalGraph& graph, const OpTypePattern& pattern,
                            const MatchRewrite& rewrite) {
  const Relations rel(graph);
  GraphDef output;
  // The rewrites read the graph through `rel`, never the handed-over input;
  // they never abort, so the output is always complete.
  MatchAndTransform(GraphDef(rel), pattern,
                    [&rel, &rewrite](const NodeMatch& match, const NameSet&, const NameSet&,
                                     std::vector<NodeDef>* new_nodes) {
                      rewrite(rel, match, new_nodes);
                      return true;
                    },
                    &output);
  return std::move(output).GetInternalGraph();
}

}  // namespace

// Without a node of some pattern node's kinds nothing matches: only the
// listing is left.
ir::InternalGraph RewriteMatches(const ir::InternalGraph& graph, const OpTypePattern& pattern,
                                 const MatchRewrite& rewrite) {
  return CanMatch(graph, pattern) ? Rewritten(graph, pattern, rewrite) : Relisted(graph);
}

ir::InternalGraph RewriteMatches(ir::InternalGraph&& graph, const OpTypePattern& pattern,
                                 const MatchRewrite& rewrite) {
  return CanMatch(graph, pattern) ? Rewritten(graph, pattern, rewrite) : Relisted(graph);
}

ir::InternalModule RewriteMatches(const ir::InternalModule& mod, const OpTypePattern& pattern,
                                  const MatchRewrite& rewrite) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    result.AddFunction(name) = RewriteMatches(graph, pattern, rewrite);
  }
  return result;
}

ir::InternalModule RewriteMatches(ir::InternalModule&& mod, const OpTypePattern& pattern,
                                  const MatchRewrite& rewrite) {
  ir::InternalModule result;
  for (auto& [name, graph] : mod.functions) {
    result.AddFunction(name) = RewriteMatches(std::move(graph), pattern, rewrite);
  }
  return result;
}

OpTypePattern ChainPattern(const std::vector<std::vector<int32_t>>& levels) {
  OpTypePattern pattern;
  for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
    OpTypePattern parent{*level, {}};
    if (level != levels.rbegin()) parent.inputs.push_back(std::move(pattern));
    pattern = std::move(parent);
  }
  return pattern;
}

const NodeMatch& FirstInputAt(const NodeMatch& match, size_t depth) {
  const NodeMatch* level = &match;
  for (size_t i = 0; i < depth; ++i) level = &level->inputs.at(0);
  return *level;
}

}  // namespace ruvo::compile

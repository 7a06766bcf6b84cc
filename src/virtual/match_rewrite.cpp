#include "virtual/match_rewrite.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
// repeated id standing for the last node of that id.
ir::InternalGraph Relisted(const ir::InternalGraph& graph) {
  std::vector<std::string> ids;
  ids.reserve(graph.operators.size());
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < graph.operators.size(); ++i) {
    ids.push_back(graph.operators[i].Visit(GetTensor{}).id);
    last[ids.back()] = i;
  }
  ir::InternalGraph result;
  result.operators.reserve(graph.operators.size());
  for (const std::string& id : ids) result.operators.push_back(graph.operators[last.at(id)]);
  return result;
}

}  // namespace

ir::InternalGraph RewriteMatches(const ir::InternalGraph& graph, const OpTypePattern& pattern,
                                 const MatchRewrite& rewrite) {
  // Without a node of some pattern node's kinds nothing matches: only the
  // listing is left.
  if (!CanMatch(graph, pattern)) return Relisted(graph);
  const Relations rel(graph);
  const GraphDef input(rel);
  GraphDef output;
  // The rewrites never abort, so the output is always complete.
  MatchAndTransform(input, pattern,
                    [&rel, &rewrite](const NodeMatch& match, const NameSet&, const NameSet&,
                                     std::vector<NodeDef>* new_nodes) {
                      rewrite(rel, match, new_nodes);
                      return true;
                    },
                    &output);
  return std::move(output).GetInternalGraph();
}

ir::InternalModule RewriteMatches(const ir::InternalModule& mod, const OpTypePattern& pattern,
                                  const MatchRewrite& rewrite) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    result.AddFunction(name) = RewriteMatches(graph, pattern, rewrite);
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

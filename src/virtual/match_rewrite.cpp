#include "virtual/match_rewrite.h"

#include <utility>

namespace ruvo::compile {

ir::InternalGraph RewriteMatches(const ir::InternalGraph& graph, const OpTypePattern& pattern,
                                 const MatchRewrite& rewrite) {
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

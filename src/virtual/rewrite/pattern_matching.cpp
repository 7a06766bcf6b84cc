/*
 * Rewrites a flat node list by pattern: matches are collected over the whole input first, and only
 * then is the output written, so a rewrite never sees nodes that another one produced. The
 * transform indexes matches by root name and readers by the name they read, then walks the input
 * once, copying or moving unmatched nodes and calling the callback at each root. Names tie
 * everything together: they decide which nodes a match claims, which are read from outside and
 * whether the new nodes still provide them. The output must be a different object from the input,
 * because it is cleared while the input is still needed.
 */
#include "virtual/rewrite/pattern_matching.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <glog/logging.h>

#include "virtual/rewrite/moved_unless_const.h"

namespace ruvo::compile {
namespace {

// The wildcard counts only as the sole entry; in a longer list it is compared like an ordinary id.
// An empty list falls through to the search and matches nothing.
bool OpMatches(const std::vector<int32_t>& ops, int32_t op) {
  if (ops.size() == 1 && ops.front() == kAnyOp) return true;
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

NameSet NamesOf(const std::vector<NodeDef>& nodes) {
  NameSet names;
  for (const auto& n : nodes) names.insert(n.name);
  return names;
}

// Matched nodes that read a node outside the match.
NameSet InputNodes(const std::vector<NodeDef>& matched, const NameSet& matched_names) {
  NameSet result;
  for (const auto& n : matched) {
    const bool reads_outside = std::any_of(n.inputs.begin(), n.inputs.end(), [&](const auto& in) {
      return matched_names.count(in) == 0;
    });
    if (reads_outside) result.insert(n.name);
  }
  return result;
}

// Matched nodes that a node outside the match reads.
NameSet OutputNodes(const std::vector<NodeDef>& matched, const NameSet& matched_names,
                    const ReaderMap& readers) {
  // A matched node without readers is left out, so a callback may drop or rename it without
  // failing the preservation check.
  NameSet result;
  for (const auto& n : matched) {
    const auto it = readers.find(n.name);
    if (it == readers.end()) continue;
    const bool read_outside = std::any_of(it->second.begin(), it->second.end(), [&](const auto* r) {
      return matched_names.count(r->name) == 0;
    });
    if (read_outside) result.insert(n.name);
  }
  return result;
}

}  // namespace

GraphDef::GraphDef(const Relations& rel) {
  nodes.reserve(rel.order.size());
  for (const auto& name : rel.order) {
    const auto& node = rel.ops.at(name);
    // The union's index is stored as the operator id, the same numbering OpId computes, so
    // patterns can compare plain integers.
    nodes.push_back({name, node.index(), node, rel.inputs.at(name)});
  }
}

ir::InternalGraph GraphDef::GetInternalGraph() const& {
  ir::InternalGraph graph;
  graph.operators.reserve(nodes.size());
  for (const auto& n : nodes) graph.operators.push_back(n.node);
  return graph;
}

ir::InternalGraph GraphDef::GetInternalGraph() && {
  ir::InternalGraph graph;
  graph.operators.reserve(nodes.size());
  for (auto& n : nodes) graph.operators.push_back(std::move(n.node));
  // The records have been moved from, so the nodes are dropped rather than left with unusable
  // contents.
  nodes.clear();
  return graph;
}

GraphMatcher::GraphMatcher(const GraphDef& graph) : nodes_(graph.nodes) {
  index_by_name_.reserve(nodes_.size());
  // The keys are views into the nodes' own names, so those strings must neither change nor move
  // while the matcher is in use.
  for (size_t i = 0; i < nodes_.size(); ++i) index_by_name_[nodes_[i].name] = i;
}

bool GraphMatcher::GetOpTypeMatches(const OpTypePattern& pattern,
                                    std::vector<NodeMatch>* matches) const {
  NameSet matched;
  for (const auto& node : nodes_) {
    if (matched.count(node.name) != 0) continue;
    NodeMatch match;
    if (!DoesOpTypeMatch(node, pattern, matched, &match)) continue;
    // Nodes are claimed only once the whole pattern has matched, so a failed attempt blocks
    // nothing. With a pattern of one operator reading the same operator, a chain a, b, c, d in
    // node order gives the matches (b, a) and (d, c): c fails as a root because b is already
    // claimed.
    RecordMatchedNodes(match, &matched);
    matches->push_back(std::move(match));
  }
  return true;
}

// Walks pattern and graph down together, depth first. On failure the match may be partly filled,
// so the caller has to discard it. Only nodes of earlier matches are refused; one node may still
// appear twice within the same match, as when both inputs of an addition come from it.
bool GraphMatcher::DoesOpTypeMatch(const NodeDef& node, const OpTypePattern& pattern,
                                   const NameSet& previously_matched, NodeMatch* match) const {
  if (previously_matched.count(node.name) != 0) return false;
  if (!OpMatches(pattern.ops, node.op)) return false;
  match->node = node;
  if (pattern.inputs.size() > node.inputs.size()) return false;
  for (size_t i = 0; i < pattern.inputs.size(); ++i) {
    const auto it = index_by_name_.find(node.inputs[i]);
    if (it == index_by_name_.end()) return false;
    // The slot is added before descending so that the recursive call fills it in place; deeper
    // calls grow only their own lists, which keeps the reference valid.
    match->inputs.emplace_back();
    if (!DoesOpTypeMatch(nodes_[it->second], pattern.inputs[i], previously_matched,
                         &match->inputs.back())) {
      return false;
    }
  }
  return true;
}

namespace {

// The transform over an input the caller keeps (`Input` const) or hands over,
// whose unmatched records then move to the output. Only the records move:
// names and inputs stay for the reader lists, and the matches hold copies.
template <typename Input>
bool Transform(Input& input, const OpTypePattern& pattern, const TransformCallback& callback,
               GraphDef* output) {
  std::vector<NodeMatch> matches;
  GraphMatcher(input).GetOpTypeMatches(pattern, &matches);

  std::unordered_map<std::string_view, const NodeMatch*> match_by_root;
  NameSet all_matched;
  for (const auto& m : matches) {
    // The keys view names held by the matches, and the values point at them, so the match list
    // must not change from here on.
    match_by_root.emplace(m.node.name, &m);
    RecordMatchedNodes(m, &all_matched);
  }
  ReaderMap readers;
  // The readers point into the input's node list, which therefore keeps its size and order during
  // the walk below.
  MapNodesToOutputs(input, &readers);

  output->nodes.clear();
  // Most matches give back about as many nodes as they take.
  output->nodes.reserve(input.nodes.size());
  for (auto& node : input.nodes) {
    const auto root = match_by_root.find(node.name);
    if (root == match_by_root.end()) {
      // A matched node whose root stands elsewhere is written with that root.
      if (all_matched.count(node.name) == 0) {
        output->nodes.push_back({node.name, node.op, MovedUnlessConst(node.node), node.inputs});
      }
      continue;
    }
    const NodeMatch& match = *root->second;
    std::vector<NodeDef> matched;
    MatchedNodesAsArray(match, &matched);
    const NameSet matched_names = NamesOf(matched);
    const NameSet output_nodes = OutputNodes(matched, matched_names, readers);

    std::vector<NodeDef> new_nodes;
    // The callback's nodes are gathered in a separate list and reach the output only after the
    // check below, so a refused rewrite adds none of its nodes.
    if (!callback(match, InputNodes(matched, matched_names), output_nodes, &new_nodes)) {
      return false;
    }
    const NameSet new_names = NamesOf(new_nodes);
    bool preserved = true;
    // Every missing name is logged before the throw, so a single failure reports them all.
    for (const auto& name : output_nodes) {
      if (new_names.count(name) != 0) continue;
      LOG(INFO) << "Expected " << name << " to be preserved.";
      preserved = false;
    }
    if (!preserved) throw std::invalid_argument("Nodes are not preserved");
    for (auto& n : new_nodes) output->nodes.push_back(std::move(n));
  }
  return true;
}

}  // namespace

bool MatchAndTransform(const GraphDef& input, const OpTypePattern& pattern,
                       const TransformCallback& callback, GraphDef* output) {
  return Transform(input, pattern, callback, output);
}

bool MatchAndTransform(GraphDef&& input, const OpTypePattern& pattern, const TransformCallback& callback,
                       GraphDef* output) {
  // The named parameter is an lvalue of non-const type, which selects the moving variant; the
  // overload above deduces a const type and copies.
  return Transform(input, pattern, callback, output);
}

void RecordMatchedNodes(const NodeMatch& match, NameSet* names) {
  names->insert(match.node.name);
  for (const auto& in : match.inputs) RecordMatchedNodes(in, names);
}

// With duplicate names the later node wins. The pointers hold only as long as the graph's node
// list is not resized.
void MapNamesToNodes(const GraphDef& graph, std::map<std::string, const NodeDef*>* result) {
  for (const auto& n : graph.nodes) (*result)[n.name] = &n;
}

void MapNodesToOutputs(const GraphDef& graph, ReaderMap* result) {
  for (const auto& n : graph.nodes) {
    for (const auto& in : n.inputs) (*result)[in].push_back(&n);
  }
}

// A node shared by two branches appears once, where it is first reached: a root r reading a and b,
// which both read c, gives r, a, b, c. Duplicates are tracked per call, so nodes already in the
// result are not considered.
void MatchedNodesAsArray(const NodeMatch& match, std::vector<NodeDef>* result) {
  NameSet appended;
  std::deque<const NodeMatch*> level_order{&match};
  while (!level_order.empty()) {
    const NodeMatch* m = level_order.front();
    level_order.pop_front();
    if (!appended.insert(m->node.name).second) continue;
    result->push_back(m->node);
    for (const auto& in : m->inputs) level_order.push_back(&in);
  }
}

// Keeps every matched name, so the preservation check passes. The root is written first, ahead of
// the nodes it reads.
void CopyOriginalMatch(const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  MatchedNodesAsArray(match, new_nodes);
}

}  // namespace ruvo::compile

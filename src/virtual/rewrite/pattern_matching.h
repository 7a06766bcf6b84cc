#pragma once
// Finds every occurrence of a small operator tree in a graph and lets a pass
// replace each one by nodes it builds. Nodes are named by their output tensor
// id ("GraphOutputs" for the output node) and read other nodes by name. A
// pass turns a graph's relations index into a flat GraphDef, rewrites it with
// MatchAndTransform and converts the result back.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ir/operator_union.h"
#include "ir/relations.h"

namespace ruvo::compile {

namespace detail {
template <typename T, typename... Alternatives>
constexpr int32_t AlternativeIndex(const nop::Variant<Alternatives...>*) {
  constexpr bool same[] = {std::is_same_v<T, Alternatives>...};
  for (int32_t i = 0; i < static_cast<int32_t>(sizeof...(Alternatives)); ++i) {
    if (same[i]) return i;
  }
  return -1;
}
}  // namespace detail

// The operator id of a record: its alternative index in the internal union.
template <typename T>
constexpr int32_t OpId() {
  return detail::AlternativeIndex<T>(static_cast<const ir::InternalOperator*>(nullptr));
}

inline constexpr int32_t kAnyOp = -1;

// One pattern node. `ops` == {kAnyOp} matches any operator, an empty list
// nothing; otherwise the operator id must be listed. The input patterns
// constrain the node's first inputs, in order; further inputs are free.
struct OpTypePattern {
  std::vector<int32_t> ops;
  std::vector<OpTypePattern> inputs;
};

struct NodeDef {
  std::string name;
  int32_t op = kAnyOp;
  ir::InternalOperator node;
  std::vector<std::string> inputs;  // names of the nodes read, in order
};

struct GraphDef {
  GraphDef() = default;
  // One node per entry of the index, in node order; std::out_of_range when
  // the index lacks an entry for a listed name.
  explicit GraphDef(const Relations& rel);

  // The nodes' records in list order; empty quantisation map, counter 0.
  // The rvalue form moves the records out instead of copying them.
  ir::InternalGraph GetInternalGraph() const&;
  ir::InternalGraph GetInternalGraph() &&;

  std::vector<NodeDef> nodes;
};

struct NodeMatch {
  NodeDef node;
  std::vector<NodeMatch> inputs;  // one per input pattern
};

using NameSet = std::set<std::string>;

class GraphMatcher {
 public:
  // Reads `graph` in place: it must outlive the matcher.
  explicit GraphMatcher(const GraphDef& graph);

  // Appends every match, roots tried in node order; matches never share a
  // node, so the earlier root wins. Returns true.
  bool GetOpTypeMatches(const OpTypePattern& pattern, std::vector<NodeMatch>* matches) const;

  // A node reading fewer inputs than the pattern asks for, or reading a name
  // no node has, does not match.
  bool DoesOpTypeMatch(const NodeDef& node, const OpTypePattern& pattern,
                       const NameSet& previously_matched, NodeMatch* match) const;

 private:
  const std::vector<NodeDef>& nodes_;
  std::unordered_map<std::string_view, size_t> index_by_name_;  // the later of two equal names wins
};

// The match, the names of its nodes that read something outside it, the names
// of its nodes read from outside it, and the list to append new nodes to.
// Returning false aborts the whole transform.
using TransformCallback = std::function<bool(const NodeMatch& match, const NameSet& input_nodes,
                                             const NameSet& output_nodes,
                                             std::vector<NodeDef>* new_nodes)>;

// Replaces every match by the callback's nodes, at the place of the match's
// root; other nodes keep their order. A callback that drops a node read from
// outside the match (a name of `output_nodes` none of its new nodes has) logs
// "Expected <name> to be preserved." per name and makes the transform throw
// std::invalid_argument "Nodes are not preserved". Returns false, with a
// partial output, when a callback returned false.
bool MatchAndTransform(const GraphDef& input, const OpTypePattern& pattern,
                       const TransformCallback& callback, GraphDef* output);
// The same for an input handed over: its records move instead of being
// copied, so the callback must not read the input's other nodes.
bool MatchAndTransform(GraphDef&& input, const OpTypePattern& pattern, const TransformCallback& callback,
                       GraphDef* output);

// Inserts the names of the match's node and of all its input matches.
void RecordMatchedNodes(const NodeMatch& match, NameSet* names);

void MapNamesToNodes(const GraphDef& graph, std::map<std::string, const NodeDef*>* result);

// Name -> the nodes reading it; hashed, since it is only looked up.
using ReaderMap = std::unordered_map<std::string, std::vector<const NodeDef*>>;

// For every node and each name it reads (twice if read twice), appends the
// node under that name.
void MapNodesToOutputs(const GraphDef& graph, ReaderMap* result);

// The match's distinct nodes, breadth first; a repeated node is skipped with
// its input matches.
void MatchedNodesAsArray(const NodeMatch& match, std::vector<NodeDef>* result);

// For a callback that leaves a match as it is.
void CopyOriginalMatch(const NodeMatch& match, std::vector<NodeDef>* new_nodes);

}  // namespace ruvo::compile

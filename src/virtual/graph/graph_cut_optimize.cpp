/*
 * Treats the subgraphs of a cut as graph nodes and merges producer and reader pairs whose joint
 * score is no higher than the sum of their own. The constructor links nodes by tensor id and fills
 * subgraph_inputs_, the reader list that decides which tensors may stop being outputs. Nodes must
 * be scored first, since one without data counts as merged away. The greedy path then repeats
 * three steps, dropping cycle-making edges, scoring the rest and merging the best, while the
 * manual path follows the given pairs. The survivors are sorted at the end, because merging can
 * upset their order.
 */
#include "virtual/graph/graph_cut_optimize.h"

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "ir/internal_check.h"
#include "virtual/graph/output_node.h"
#include "virtual/graph/string_split.h"
#include "virtual/graph/subgraph_io_areas.h"
#include "virtual/graph/topo_sort.h"

namespace ruvo::compile {
namespace {

std::string Join(const std::vector<std::string>& pieces) {
  std::string text;
  for (size_t i = 0; i < pieces.size(); ++i) text += (i == 0 ? "" : ",") + pieces[i];
  return text;
}

// Removes list entries only: a source whose list runs empty keeps its key in the map. Callers name
// Edge explicitly, because it cannot be deduced from a lambda passed as a std::function.
template <typename Edge>
void EraseIf(std::map<int, std::vector<Edge>>& edges, const std::function<bool(const Edge&)>& drop) {
  for (auto& [from, list] : edges) list.erase(std::remove_if(list.begin(), list.end(), drop), list.end());
}

}  // namespace

SubgraphCutOptimizer::SubgraphCutOptimizer(const std::vector<ir::InternalGraph>& subgraphs,
                                           const std::vector<std::string>& output_names,
                                           const SubgraphCompiler& compiler, const std::string& manual_merge_map)
    : compiler_(compiler), output_names_(output_names), manual_merge_map_(manual_merge_map) {
  std::vector<std::set<std::string>> outputs;
  for (const auto& subgraph : subgraphs) {
    nodes_.push_back(DagNode{subgraph, std::nullopt});
    const auto inputs = subgraph.GetInputs();
    // Inputs of empty subgraphs are counted too, so a tensor that one of them reads has a reader
    // here although no edge leads to it.
    subgraph_inputs_.insert(subgraph_inputs_.end(), inputs.begin(), inputs.end());
    // The set is added before the empty check so that outputs and nodes_ share their indices; an
    // empty subgraph keeps an empty set and is never found as a producer.
    std::set<std::string>& produced = outputs.emplace_back();
    if (IsEmptySubgraph(subgraph)) continue;
    for (const auto& t : RequireOutputNode(subgraph.operators).outputs) produced.insert(t.id);
  }
  // One edge per Var, from the first subgraph producing it.
  for (size_t i = 0; i < subgraphs.size(); ++i) {
    if (IsEmptySubgraph(subgraphs[i])) continue;
    for (const auto& id : subgraphs[i].GetInputs()) {
      for (size_t j = 0; j < outputs.size(); ++j) {
        if (outputs[j].count(id) == 0) continue;
        edges_[static_cast<int>(j)].push_back(DagEdge{static_cast<int>(j), static_cast<int>(i), std::nullopt});
        break;
      }
    }
  }
}

SubgraphCutData SubgraphCutOptimizer::CalculateSubgraphScore(const ir::InternalGraph& graph) {
  if (IsEmptySubgraph(graph)) return {graph, 0.0, ""};
  return {graph, static_cast<double>(compiler_.CalculateAbsoluteOverlap(graph).value()), ""};
}

void SubgraphCutOptimizer::ScoreNodes() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Giving a node data is what makes it live, so FindAllEdges and PruneDanglingOutputs see no
    // nodes before this has run.
    nodes_[i].data = CalculateSubgraphScore(nodes_[i].value);
    nodes_[i].data->name = std::to_string(i);
  }
}

// Matches output ids with input ids instead of reading edges_, because edges_ loses pairs whose
// merge is invalid while the dependency itself remains and can still close a cycle.
SubgraphCutOptimizer::Adjacency SubgraphCutOptimizer::FindAllEdges() const {
  std::map<int, std::vector<std::string>> outputs;
  std::map<int, std::set<std::string>> inputs;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].data) continue;
    for (const auto& t : RequireOutputNode(nodes_[i].value.operators).outputs) outputs[i].push_back(t.id);
    const auto ids = nodes_[i].value.GetInputs();
    inputs[i].insert(ids.begin(), ids.end());
  }
  Adjacency adjacency;
  for (const auto& [i, produced] : outputs) {
    for (const auto& [k, read] : inputs) {
      if (std::any_of(produced.begin(), produced.end(), [&read = read](const std::string& id) { return read.count(id) != 0; })) {
        // One pair per reader, however many tensors they share, so the length of a list is the
        // number of distinct readers.
        adjacency[i].emplace_back(i, k);
      }
    }
  }
  return adjacency;
}

// For each reader b of a node, walks on from the node's other readers and marks the pair if b
// turns up. With 0→1, 1→2 and 0→2, the walk from 1 reaches 2, so 0→2 goes; 0→1 stays, as nothing
// leads from 2 to 1. Merging 0 and 2 would leave 1 both reading from and feeding the merged node.
void SubgraphCutOptimizer::CycleBreaker() {
  const Adjacency adjacency = FindAllEdges();
  std::set<std::pair<int, int>> longer_path;
  for (const auto& [a, pairs] : adjacency) {
    // A longer path has to leave through a different reader, so a node with a single one has
    // nothing to check.
    if (pairs.size() < 2) continue;
    for (const auto& [from, b] : pairs) {
      std::vector<int> stack;
      for (const auto& other : pairs) {
        if (other.second != b) stack.push_back(other.second);
      }
      // An empty subgraph reads its own output, so the walk must not come
      // back to a node it has left.
      std::set<int> visited;
      while (!stack.empty()) {
        const int c = stack.back();
        stack.pop_back();
        if (c == b) {
          longer_path.emplace(from, b);
          break;
        }
        if (!visited.insert(c).second) continue;
        const auto next = adjacency.find(c);
        if (next == adjacency.end()) continue;
        for (const auto& pair : next->second) stack.push_back(pair.second);
      }
    }
  }
  EraseIf<DagEdge>(edges_, [&](const DagEdge& e) { return longer_path.count({e.from, e.to}) != 0; });
}

void SubgraphCutOptimizer::CalculateEdgeScore() {
  for (auto& [key, list] : edges_) {
    for (auto& edge : list) {
      // Only edges touched by the last merge lack data, so the costly merge and validation are not
      // repeated for the others.
      if (edge.data) continue;
      const ir::InternalGraph merged = MergeSubgraph(edge.from, edge.to);
      // The edge stays without data and is erased below. A rejected pair returns only if a later
      // merge creates an edge between the same nodes again.
      if (!compiler_.ValidateSubgraph(merged)) continue;
      edge.data = CalculateSubgraphScore(merged);
      edge.data->name = nodes_[edge.from].data->name + "-" + nodes_[edge.to].data->name;
    }
  }
  EraseIf<DagEdge>(edges_, [](const DagEdge& e) { return !e.data.has_value(); });
}

// Joins the operators of both ends under the output node of the reader. Vars for tensors the
// source produces are left out, since the source's own operators now supply them.
ir::InternalGraph SubgraphCutOptimizer::MergeSubgraph(int from, int to) const {
  const auto& source = nodes_[from].value.operators;
  std::vector<ir::Tensor> remaining = RequireOutputNode(source).outputs;
  // Called for its check alone: the reader's output node must come last, because it ends up at the
  // back of merged, where the remaining outputs are appended.
  RequireOutputNode(nodes_[to].value.operators);
  ir::InternalGraph merged;
  merged.operators.assign(source.begin(), source.end() - 1);
  for (const auto& node : nodes_[to].value.operators) {
    const auto* var = node.get<ir::Var>();
    const auto produced = var == nullptr ? remaining.end()
                                         : std::find_if(remaining.begin(), remaining.end(), [&](const ir::Tensor& t) {
                                             return t.id == var->output.id;
                                           });
    if (produced == remaining.end()) {
      merged.operators.push_back(node);
      continue;
    }
    // The merged subgraph computes the tensor now; it stays an output while
    // the function or another subgraph reads it.
    const std::string& id = var->output.id;
    const bool graph_output = std::find(output_names_.begin(), output_names_.end(), id) != output_names_.end();
    // A count of 1 means the reader being merged is the only one, so the tensor becomes internal.
    // With a count of 2 another subgraph still needs it and it stays an output.
    if (!graph_output && std::count(subgraph_inputs_.begin(), subgraph_inputs_.end(), id) == 1) {
      remaining.erase(produced);
    }
  }
  auto& out = merged.operators.back().get<ir::OutputNode>()->outputs;
  out.insert(out.end(), remaining.begin(), remaining.end());
  return TopologicalSort(std::move(merged));
}

void SubgraphCutOptimizer::PruneDanglingOutputs(ir::InternalGraph& graph) const {
  std::set<std::string> read(output_names_.begin(), output_names_.end());
  for (const auto& node : nodes_) {
    if (!node.data) continue;
    const auto inputs = node.data->graph.GetInputs();
    read.insert(inputs.begin(), inputs.end());
  }
  ir::OutputNode* out_node = graph.operators.empty() ? nullptr : graph.operators.back().get<ir::OutputNode>();
  RUVO_CHECK_NOTNULL(out_node);
  auto& outputs = out_node->outputs;
  const auto unread = [&](const ir::Tensor& t) { return read.count(t.id) == 0; };
  outputs.erase(std::remove_if(outputs.begin(), outputs.end(), unread), outputs.end());
}

void SubgraphCutOptimizer::MergeGreedily() {
  CycleBreaker();
  CalculateEdgeScore();
  while (!edges_.empty()) {
    // Ties go to the last edge in scan order; a NaN gain never wins.
    double best = 0.0;
    const DagEdge* chosen = nullptr;
    for (const auto& [key, list] : edges_) {
      for (const auto& edge : list) {
        // With scores 100 and 60 and a merged score of 130 the gain is 30. As best starts at 0, a
        // merge that changes nothing is accepted and one that costs pixels is not.
        const double gain = nodes_[edge.from].data->score + nodes_[edge.to].data->score - edge.data->score;
        if (gain >= best) {
          best = gain;
          chosen = &edge;
        }
      }
    }
    // The usual way out once there have been edges, since emptied lists keep their keys and edges_
    // itself does not become empty.
    if (chosen == nullptr) return;
    // Copied out because chosen points into a list that is cleared further down.
    const int a = chosen->from;
    const int b = chosen->to;

    // Inputs both read lose one reader. The lists are in node order, so this
    // walk can miss a shared one; the count then stays one too high.
    const auto inputs_a = nodes_[a].value.GetInputs();
    const auto inputs_b = nodes_[b].value.GetInputs();
    for (size_t i = 0, j = 0; i < inputs_a.size() && j < inputs_b.size();) {
      if (inputs_a[i] < inputs_b[j]) {
        ++i;
      } else if (inputs_b[j] < inputs_a[i]) {
        ++j;
      } else {
        const auto reader = std::find(subgraph_inputs_.begin(), subgraph_inputs_.end(), inputs_a[i]);
        RUVO_CHECK(reader != subgraph_inputs_.end()) << "No reader left of " << inputs_a[i];
        subgraph_inputs_.erase(reader);
        ++i;
        ++j;
      }
    }

    const auto& list_a = edges_.at(a);
    SubgraphCutData merged =
        *std::find_if(list_a.begin(), list_a.end(), [&](const DagEdge& e) { return e.to == b; })->data;
    // Runs while both ends are still live with their old graphs, so what either of them reads is
    // kept for now; Run prunes once more at the end.
    PruneDanglingOutputs(merged.graph);
    nodes_[a].value = merged.graph;
    nodes_[a].data = std::move(merged);
    // The slot stays so that indices held by edges remain valid; the missing data marks the node
    // as merged away.
    nodes_[b].data.reset();

    // The merged node takes over the outgoing edges of both ends, and edges into either end now
    // point to a. Merging 1 and 2 with edges 0→1, 2→3 and 1→4 leaves 1→3, 1→4 and 0→1, all
    // unscored because one end has changed.
    std::vector<int> destinations;
    const auto list_b = edges_.find(b);
    if (list_b != edges_.end()) {
      for (const auto& e : list_b->second) destinations.push_back(e.to);
      list_b->second.clear();
    }
    for (const auto& e : edges_.at(a)) {
      if (e.to != b) destinations.push_back(e.to);
    }
    edges_.at(a).clear();
    for (const int d : destinations) edges_.at(a).push_back(DagEdge{a, d, std::nullopt});
    for (auto& [key, list] : edges_) {
      for (auto& e : list) {
        if (e.to != a && e.to != b) continue;
        e.to = a;
        e.data.reset();
      }
    }
    // A merge can create new longer paths. With 0→1, 0→2, 1→3 and 2→3, merging 0 and 1 gives 0→3
    // beside 0→2→3, so 0→3 must go before it is scored.
    CycleBreaker();
    CalculateEdgeScore();
  }
}

// Reads pairs such as "1,2|0,1" and applies them in order, the merged subgraph keeping the first
// index. This example folds 2 into 1 and then 1 into 0, whereas "0,1|1,2" throws because 1 is
// already gone. All parts are parsed before the first merge.
std::vector<ir::InternalGraph> SubgraphCutOptimizer::ManualMergeOverride() {
  std::vector<std::pair<int, int>> pairs;
  for (const auto& part : StringSplit(manual_merge_map_, '|')) {
    if (part.empty()) continue;
    const auto parsed = StringSplit(part, ',');
    if (parsed.size() != 2) {
      throw std::invalid_argument("Malformed subgraph cut string: " + part + ": Parsed [" + Join(parsed) + "]");
    }
    const int to = std::stoi(parsed[1]);
    pairs.emplace_back(std::stoi(parsed[0]), to);
  }
  std::set<int> removed;
  for (const auto& [from, to] : pairs) {
    for (const int index : {to, from}) {
      if (removed.count(index) != 0) {
        throw std::invalid_argument("Node " + std::to_string(index) + " has already been merged.");
      }
    }
    const auto from_edges = edges_.find(from);
    if (from_edges == edges_.end()) {
      throw std::invalid_argument("Source node " + std::to_string(from) + " doesn't have any destination edges");
    }
    const auto& list = from_edges->second;
    if (std::none_of(list.begin(), list.end(), [to = to](const DagEdge& e) { return e.to == to; })) {
      std::vector<std::string> available;
      for (const auto& e : list) available.push_back(std::to_string(e.to));
      throw std::invalid_argument("Could not find destination node " + std::to_string(to) +
                                  " (available destinations are [" + Join(available) + "])");
    }
    ir::InternalGraph merged = MergeSubgraph(from, to);
    if (!compiler_.ValidateSubgraph(merged)) throw std::runtime_error("Manual subgraph merge produces invalid graph");
    nodes_[from].value = std::move(merged);
    // Producers that fed the removed node now lead to the merged one, so later pairs can name it
    // by its kept index.
    for (auto& [key, edges] : edges_) {
      for (auto& e : edges) {
        if (e.to == to) e.to = from;
      }
    }
    removed.insert(to);
  }
  std::vector<ir::InternalGraph> result;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (removed.count(static_cast<int>(i)) == 0) result.push_back(nodes_[i].value);
  }
  return result;
}

std::vector<ir::InternalGraph> SubgraphCutOptimizer::Run() {
  // Needed on the manual path too, so a subgraph without a fitting tile size throws even when a
  // merge list is given.
  ScoreNodes();
  if (!manual_merge_map_.empty()) return ManualMergeOverride();
  MergeGreedily();
  std::vector<ir::InternalGraph> result;
  for (const auto& node : nodes_) {
    if (!node.data) continue;
    ir::InternalGraph graph = node.value;
    // Only the final nodes are live here, so outputs kept during a merge for a reader that has
    // since been absorbed are dropped now.
    PruneDanglingOutputs(graph);
    result.push_back(std::move(graph));
  }
  return result;
}

std::ostream& operator<<(std::ostream& os, const SubgraphCutOptimizer& dag) {
  os << "SubgraphCutOptimizer{\nNodes: [";
  for (size_t i = 0; i < dag.nodes_.size(); ++i) {
    const auto& data = dag.nodes_[i].data;
    if (data) os << "{" << i << " '" << data->name << "', " << data->score << "} ";
  }
  os << "]\nEdges: [\n";
  for (const auto& [key, list] : dag.edges_) {
    // An edge not scored yet prints as 0, the same as one whose score is 0.
    for (const auto& e : list) os << "\t(" << e.from << ", " << e.to << ")[" << (e.data ? e.data->score : 0.0) << "]";
    if (!list.empty()) os << "\n";
  }
  return os << "]\n}\n";
}

std::vector<ir::InternalGraph> PassOptimiseSubgraphCutting(const std::vector<ir::InternalGraph>& subgraphs,
                                                           const std::vector<std::string>& output_names,
                                                           const SubgraphCompiler& compiler,
                                                           const std::string& manual_merge_map) {
  if (subgraphs.size() == 1) return subgraphs;
  SubgraphCutOptimizer optimizer(subgraphs, output_names, compiler, manual_merge_map);
  // A merged node sits at its producer's position but may read from a later one: if 0 and 1 both
  // feed 2, merging 0 and 2 puts the result ahead of 1.
  return TopologicalSort(optimizer.Run());
}

}  // namespace ruvo::compile

#pragma once
// Merges adjacent subgraphs of a cut again, one merge at a time, always the
// one that saves the most input pixels, as long as the merged subgraph stays
// valid for the accelerator. A manual merge list replaces the search.

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/graph.h"
#include "virtual/graph/dag_base.h"
#include "virtual/graph/subgraph_compiler.h"

namespace ruvo::compile {

// The subgraph a score belongs to: a node's own, or an edge's two ends merged.
struct SubgraphCutData {
  ir::InternalGraph graph;
  double score = 0.0;  // absolute overlap; lower is better
  std::string name;    // "2", and "2-3" once merged
};

// Nodes are the subgraphs by their position in the cut, edges run from a
// producer to a reader. A node is live while it has data; a merged one stays
// behind without.
class SubgraphCutOptimizer : public DagBase<ir::InternalGraph, std::optional<SubgraphCutData>> {
 public:
  // Builds the nodes and the unscored edges; scoring waits for Run, so a
  // subclass's score is the one used.
  SubgraphCutOptimizer(const std::vector<ir::InternalGraph>& subgraphs, const std::vector<std::string>& output_names,
                       const SubgraphCompiler& compiler, const std::string& manual_merge_map);

  // The absolute overlap, 0 for an empty subgraph. Throws
  // std::bad_optional_access when no tile size fits.
  virtual SubgraphCutData CalculateSubgraphScore(const ir::InternalGraph& graph);
  virtual ~SubgraphCutOptimizer() = default;

  // Scores every subgraph, then merges greedily or by the merge list and
  // returns the live subgraphs in node order, not yet sorted. Throws as the
  // scores and, for the merge list, std::invalid_argument for a malformed
  // part, a merged index, a source without edges or a missing destination
  // ("stoi" for a piece that is no number, std::out_of_range "stoi" beyond
  // the int range) and std::runtime_error "Manual subgraph merge produces
  // invalid graph".
  std::vector<ir::InternalGraph> Run();

  friend std::ostream& operator<<(std::ostream& os, const SubgraphCutOptimizer& dag);

 private:
  using Adjacency = std::map<int, std::vector<std::pair<int, int>>>;

  void ScoreNodes();
  // Producer-reader pairs among the live nodes, from their subgraphs alone.
  Adjacency FindAllEdges() const;
  // Drops every edge whose ends are also joined by a longer path: merging
  // them would put the merged node on a cycle.
  void CycleBreaker();
  // Scores the unscored edges and drops those whose merge is invalid.
  void CalculateEdgeScore();
  ir::InternalGraph MergeSubgraph(int from, int to) const;
  // Keeps the outputs that a live subgraph or the function still reads.
  void PruneDanglingOutputs(ir::InternalGraph& graph) const;
  void MergeGreedily();
  std::vector<ir::InternalGraph> ManualMergeOverride();

  SubgraphCompiler compiler_;
  // The readers of every tensor, once per reading subgraph.
  std::vector<std::string> subgraph_inputs_;
  std::vector<std::string> output_names_;
  std::string manual_merge_map_;
};

// Returns the subgraphs merged and in dependency order; a single subgraph
// comes back as it is, the merge list unread. Throws as Run and the
// subgraph-list sort.
std::vector<ir::InternalGraph> PassOptimiseSubgraphCutting(const std::vector<ir::InternalGraph>& subgraphs,
                                                           const std::vector<std::string>& output_names,
                                                           const SubgraphCompiler& compiler,
                                                           const std::string& manual_merge_map);

}  // namespace ruvo::compile

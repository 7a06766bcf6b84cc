/*
 * Checks how neighbouring subgraphs are merged after cutting, by score and by a manual list. The
 * pieces are graphs of 8 x 8 planes linked by tensor id alone: one feeds another when its output
 * id is among the other's inputs. ScriptedOptimizer takes scores from a table, so the expected
 * merges follow from simple sums: the gain is the two separate scores minus the merged one, and a
 * merge needs at least 0. The manual lists go through PassOptimiseSubgraphCutting with a plain
 * SubgraphCompiler.
 */
#include "virtual/graph/graph_cut_optimize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "support/refusal.h"
#include "support/test_arch.h"
#include "support/test_ir.h"
#include "support/tile_graphs.h"
#include "virtual/graph/string_split.h"

namespace ruvo::compile {
namespace {

using testing::GraphOf;
using testing::Ids;
using testing::TileGraph;

ir::Tensor P(const std::string& id) { return TileGraph::Plane(id, 8, 8); }

// Reads `inputs` (one ReLU, or a concatenation of several) and writes `output`.
ir::InternalGraph PlanePiece(const Ids& inputs, const std::string& output) {
  // Inputs come first and the output node last, so that each tensor is defined before it is read.
  std::vector<ir::InternalOperator> nodes;
  std::vector<ir::Tensor> read;
  for (const auto& id : inputs) {
    nodes.emplace_back(ir::Var{P(id)});
    read.push_back(P(id));
  }
  if (read.size() == 1) {
    nodes.emplace_back(ir::ReLU{read[0], P(output)});
  } else {
    nodes.emplace_back(ir::Concatenate{read, 1, P(output)});
  }
  nodes.emplace_back(ir::OutputNode{{P(output)}});
  return GraphOf(nodes);
}

// A piece without operators, which forwards its input as its output. Key gives it the empty
// string.
ir::InternalGraph PassThrough(const std::string& id) {
  std::vector<ir::InternalOperator> nodes;
  nodes.emplace_back(ir::Var{P(id)});
  nodes.emplace_back(ir::OutputNode{{P(id)}});
  return GraphOf(nodes);
}

SubgraphCompiler Compiler() {
  return SubgraphCompiler(vyn::testing_arch::SmallArch(),
                          CCfg::FromString("max_tile_height: 32\nmax_tile_width: 32").value(), {}, {}, {});
}

// The operators of a subgraph, sorted and joined: "q,r".
std::string Key(const ir::InternalGraph& g) {
  // Sorting makes the key independent of the order in which pieces were merged, so one table entry
  // "p,q,r" serves both p,q + r and p + q,r.
  Ids ids;
  for (const auto& node : g.operators) {
    if (!node.is<ir::Var>() && !node.is<ir::OutputNode>()) ids.push_back(node.Visit(GetTensor{}).id);
  }
  std::sort(ids.begin(), ids.end());
  std::string key;
  for (const auto& id : ids) key += (key.empty() ? "" : ",") + id;
  return key;
}

// Stands in for the real scoring. The base constructor runs before scores_ exists and cannot reach
// the override below, so the table takes effect only in calls made after construction, such as
// those from Run.
class ScriptedOptimizer : public SubgraphCutOptimizer {
 public:
  ScriptedOptimizer(const std::vector<ir::InternalGraph>& subgraphs, const Ids& outputs,
                    std::map<std::string, double> scores)
      : SubgraphCutOptimizer(subgraphs, outputs, Compiler(), ""), scores_(std::move(scores)) {}

  SubgraphCutData CalculateSubgraphScore(const ir::InternalGraph& graph) override {
    // A combination absent from the table throws std::out_of_range. Cases leave out the merges
    // that must not even be tried, such as "p,q,r" in the case with gain -1.
    return {graph, scores_.at(Key(graph)), ""};
  }

 private:
  std::map<std::string, double> scores_;
};

std::string Print(const SubgraphCutOptimizer& dag) {
  std::ostringstream os;
  os << dag;
  return os.str();
}

// x -> p -> q -> r
std::vector<ir::InternalGraph> Chain() {
  return {PlanePiece({"x"}, "p"), PlanePiece({"p"}, "q"), PlanePiece({"q"}, "r")};
}

TEST(SubgraphCutOptimizer, MergesTheLargestGainFirst) {
  struct Case {
    const char* name;
    std::map<std::string, double> scores;
    std::string want;
  };
  // A printed node is its position, the original piece numbers joined by dashes, and its score; an
  // edge carries the score its two ends would have when merged. In "then the merged node", q and r
  // go first with gain 8, then 10 + 12 - 21 = 1 still pays. In "gain 0 merges", q and r give 10 +
  // 10 - 20 = 0, after which 10 + 20 - 31 = -1 stops the run.
  const Case kCases[] = {
      // Gains 5 and 8; then 10 + 12 - 25 < 0.
      {"largest gain",
       {{"p", 10}, {"q", 10}, {"r", 10}, {"p,q", 15}, {"q,r", 12}, {"p,q,r", 25}},
       "SubgraphCutOptimizer{\nNodes: [{0 '0', 10} {1 '1-2', 12} ]\nEdges: [\n\t(0, 1)[25]\n]\n}\n"},
      {"then the merged node",
       {{"p", 10}, {"q", 10}, {"r", 10}, {"p,q", 15}, {"q,r", 12}, {"p,q,r", 21}},
       "SubgraphCutOptimizer{\nNodes: [{0 '0-1-2', 21} ]\nEdges: [\n]\n}\n"},
      {"equal gains: the later edge",
       {{"p", 10}, {"q", 10}, {"r", 10}, {"p,q", 12}, {"q,r", 12}, {"p,q,r", 100}},
       "SubgraphCutOptimizer{\nNodes: [{0 '0', 10} {1 '1-2', 12} ]\nEdges: [\n\t(0, 1)[100]\n]\n}\n"},
      {"gain 0 merges",
       {{"p", 10}, {"q", 10}, {"r", 10}, {"p,q", 30}, {"q,r", 20}, {"p,q,r", 31}},
       "SubgraphCutOptimizer{\nNodes: [{0 '0', 10} {1 '1-2', 20} ]\nEdges: [\n\t(0, 1)[31]\n]\n}\n"},
      {"gain -1 does not",
       {{"p", 10}, {"q", 10}, {"r", 10}, {"p,q", 21}, {"q,r", 21}},
       "SubgraphCutOptimizer{\nNodes: [{0 '0', 10} {1 '1', 10} {2 '2', 10} ]\n"
       "Edges: [\n\t(0, 1)[21]\n\t(1, 2)[21]\n]\n}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedOptimizer dag(Chain(), {"r"}, c.scores);
    dag.Run();
    EXPECT_EQ(Print(dag), c.want);
  }
}

// A tensor read only by the merged reader leaves the outputs; one read
// elsewhere too, or by the function, stays.
TEST(SubgraphCutOptimizer, MergedOutputsKeepTheTensorsStillRead) {
  const std::vector<ir::InternalGraph> subgraphs{PlanePiece({"x"}, "p"), PlanePiece({"p"}, "q"), PlanePiece({"p"}, "r"),
                                                 PlanePiece({"q"}, "s")};
  // Only p with q pays: 10 + 10 - 10 = 10, while p with r and q with s give -10. After that merge
  // both remaining edges give 10 + 10 - 30 = -10, so three pieces are left.
  const std::map<std::string, double> scores{{"p", 10}, {"q", 10}, {"r", 10}, {"s", 10},   {"p,q", 10},
                                             {"p,r", 30}, {"q,s", 30}, {"p,q,r", 30}, {"p,q,s", 30}};
  ScriptedOptimizer dag(subgraphs, {"q", "r", "s"}, scores);
  const auto result = dag.Run();
  ASSERT_EQ(result.size(), 3u);
  const auto& out = result[0].operators.back().get<ir::OutputNode>()->outputs;
  Ids ids;
  for (const auto& t : out) ids.push_back(t.id);
  // q stays because s reads it and the function returns it; p is no function output but stays for
  // r, which is still a separate piece.
  EXPECT_EQ(ids, (Ids{"q", "p"}));
}

TEST(SubgraphCutOptimizer, ALongerPathRemovesTheDirectEdge) {
  // 0 -> 1 -> 3, 0 -> 2 -> 3, 0 -> 3; nothing pays to merge.
  const std::vector<ir::InternalGraph> subgraphs{PlanePiece({"x"}, "a"), PlanePiece({"a"}, "b"), PlanePiece({"a"}, "c"),
                                                 PlanePiece({"b", "c", "a"}, "d")};
  // There is no entry "a,d", so scoring the direct edge 0 -> 3 would throw. Merging those two
  // while 1 and 2 lie between them would form a cycle, as the merged piece would both feed them
  // and read from them. Each remaining edge has gain 1 + 1 - 9 = -7.
  const std::map<std::string, double> scores{{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"a,b", 9}, {"a,c", 9},
                                             {"b,d", 9}, {"c,d", 9}};
  ScriptedOptimizer dag(subgraphs, {"d"}, scores);
  dag.Run();
  EXPECT_EQ(Print(dag),
            "SubgraphCutOptimizer{\nNodes: [{0 '0', 1} {1 '1', 1} {2 '2', 1} {3 '3', 1} ]\nEdges: [\n"
            "\t(0, 1)[9]\t(0, 2)[9]\n\t(1, 3)[9]\n\t(2, 3)[9]\n]\n}\n");
}

// An empty subgraph forwarding P's tensor to R stands after R: the search
// through it ends and P -> R goes.
TEST(SubgraphCutOptimizer, AnEmptySubgraphOnTheWayEndsTheSearch) {
  const std::vector<ir::InternalGraph> subgraphs{PlanePiece({"x"}, "t"), PlanePiece({"t"}, "r"), PassThrough("t")};
  // "r,t" is missing from the table, so the edge from piece 0 to piece 1 must be gone before pairs
  // are scored. The empty key belongs to the forwarding piece.
  ScriptedOptimizer dag(subgraphs, {"r", "t"}, {{"t", 10}, {"r", 10}, {"", 0}});
  EXPECT_EQ(dag.Run().size(), 3u);
  EXPECT_EQ(Print(dag), "SubgraphCutOptimizer{\nNodes: [{0 '0', 10} {1 '1', 10} {2 '2', 0} ]\nEdges: [\n]\n}\n");
}

TEST(SubgraphCutOptimizer, PrintsOneLiveNode) {
  // There is no pair to weigh, yet the printed 4 shows that a lone piece is scored too.
  ScriptedOptimizer dag({PlanePiece({"x"}, "p")}, {"p"}, {{"p", 4}});
  dag.Run();
  EXPECT_EQ(Print(dag), "SubgraphCutOptimizer{\nNodes: [{0 '0', 4} ]\nEdges: [\n]\n}\n");
}

// Unlike Key, this keeps the node order and includes inputs and the output node, so it also shows
// which tensors still cross between pieces.
std::vector<Ids> Operators(const std::vector<ir::InternalGraph>& subgraphs) {
  std::vector<Ids> keys;
  for (const auto& g : subgraphs) keys.push_back(testing::NodeIds(g));
  return keys;
}

TEST(PassOptimiseSubgraphCutting, ManualMergeList) {
  struct Case {
    const char* list;
    std::vector<Ids> want;
  };
  // Pairs are source,destination in the original numbering and are applied from left to right. A
  // merge retires the destination's number, so a chain is folded from its far end: "1,2" retires
  // 2, then "0,1" takes in the merged q and r. Empty entries are skipped, and "|" alone asks for
  // no merge.
  const Case kCases[] = {
      {"1,2|0,1", {{"x", "p", "q", "r", "GraphOutputs"}}},
      {"1,2|", {{"x", "p", "GraphOutputs"}, {"p", "q", "r", "GraphOutputs"}}},
      {"|", {{"x", "p", "GraphOutputs"}, {"p", "q", "GraphOutputs"}, {"q", "r", "GraphOutputs"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(Operators(PassOptimiseSubgraphCutting(Chain(), {"r"}, Compiler(), c.list)), c.want);
  }
}

TEST(PassOptimiseSubgraphCutting, ManualMergeListRefusals) {
  struct Case {
    const char* list;
    const char* want;
  };
  // "0,1|1,2" holds the same pairs as the accepted "1,2|0,1", but the first merge retires 1 before
  // the second names it. In "2,0" the source is the last piece of the chain, which nothing reads.
  // "stoi" is the text of the exception that std::stoi throws when it finds no digits.
  const Case kCases[] = {
      {"0,1|0,2", "Could not find destination node 2 (available destinations are [0])"},
      {"0,1|2,1", "Node 1 has already been merged."},
      {"0,1|1,2", "Node 1 has already been merged."},
      {"1,2,3", "Malformed subgraph cut string: 1,2,3: Parsed [1,2,3]"},
      {"0,1|1", "Malformed subgraph cut string: 1: Parsed [1]"},
      {"2,0", "Source node 2 doesn't have any destination edges"},
      {"a,1", "stoi"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(testing::RefusalOf([&] { PassOptimiseSubgraphCutting(Chain(), {"r"}, Compiler(), c.list); }), c.want);
  }
  // This is a valid number but too large for an int, for which std::stoi throws a different type
  // than for text, hence the separate check.
  EXPECT_THROW(PassOptimiseSubgraphCutting(Chain(), {"r"}, Compiler(), "0,99999999999"), std::out_of_range);
}

// A concatenation downstream of a residual activation cannot be emitted.
TEST(PassOptimiseSubgraphCutting, AnInvalidManualMergeIsRefused) {
  TileGraph g;
  const auto res = g.Residual(g.Var("x", 8, 8), g.Var("y", 8, 8), "res");
  const auto first = g.Finish({res});
  TileGraph h;
  // The input named res links this piece to the first one; merged, the concatenation would stand
  // behind the residual activation within one graph.
  const auto second = h.Finish({h.Concat({h.Var("res", 8, 8), h.Var("z", 8, 8)}, "k")});
  EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>(
                [&] { PassOptimiseSubgraphCutting({first, second}, {"k"}, Compiler(), "0,1"); }),
            "Manual subgraph merge produces invalid graph");
}

TEST(PassOptimiseSubgraphCutting, NoneOrOneSubgraph) {
  EXPECT_TRUE(PassOptimiseSubgraphCutting({}, {}, Compiler(), "").empty());
  // "1,2,3" is malformed, as the refusals above show, yet a single piece comes back unchanged:
  // with nothing to merge, the list is not parsed.
  const auto one = PassOptimiseSubgraphCutting({PlanePiece({"x"}, "p")}, {"p"}, Compiler(), "1,2,3");
  EXPECT_EQ(Operators(one), (std::vector<Ids>{{"x", "p", "GraphOutputs"}}));
}

TEST(StringSplit, KeepsEmptyPieces) {
  struct Case {
    const char* text;
    Ids want;
  };
  // n separators give n + 1 pieces, so "a,,b" gives three and an empty text gives one. This is how
  // a merge list such as "1,2|" comes to have an empty last entry.
  const Case kCases[] = {{"", {""}}, {"a", {"a"}}, {"a,", {"a", ""}}, {",a", {"", "a"}}, {"a,,b", {"a", "", "b"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringSplit(c.text, ','), c.want);
  }
}

}  // namespace
}  // namespace ruvo::compile

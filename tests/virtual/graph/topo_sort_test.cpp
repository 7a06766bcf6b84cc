/*
 * Checks two sorts that share a name: one orders the nodes inside a graph, the other orders a list
 * of subgraphs. The node sort walks back from the output node and emits a node after its
 * producers, so whatever the output does not depend on disappears. The subgraph sort goes through
 * its list and pulls a producer forward when a reader needs it. Both refuse cycles, and tests look
 * at error types as well as messages.
 */
#include "virtual/graph/topo_sort.h"

#include <gtest/gtest.h>

#include "support/refusal.h"
#include "support/test_ir.h"

namespace ruvo::compile {
namespace {

using testing::AddNode;
using testing::GraphOf;
using testing::OutputOf;
using testing::ReluNode;
using testing::VarNode;
using ir::InternalOperator;
using testing::Ids;
using testing::NodeIds;
using testing::Piece;
using testing::T;


// The wanted order follows the inputs of the output node, not the node list. For outputs c and d
// the walk finishes a and c before it touches b, giving a, c, b, d.
TEST(TopologicalSort, PostOrderFromTheOutput) {
  struct Case {
    const char* name;
    std::vector<InternalOperator> nodes;
    Ids want;
  };
  const Case cases[] = {
      {"chain", {VarNode("a"), ReluNode("a", "b"), ReluNode("b", "c"), OutputOf({"c"})}, {"a", "b", "c", "GraphOutputs"}},
      {"follows the output's inputs",
       {VarNode("a"), VarNode("b"), ReluNode("a", "c"), ReluNode("b", "d"), OutputOf({"c", "d"})},
       {"a", "c", "b", "d", "GraphOutputs"}},
      {"diamond",
       {VarNode("a"), ReluNode("a", "b"), ReluNode("a", "c"), AddNode("b", "c", "d"), OutputOf({"d"})},
       {"a", "b", "c", "d", "GraphOutputs"}},
      {"producers after readers",
       {OutputOf({"c"}), ReluNode("b", "c"), ReluNode("a", "b"), VarNode("a")}, {"a", "b", "c", "GraphOutputs"}},
      {"unread input dropped", {VarNode("unused"), VarNode("a"), OutputOf({"a"})}, {"a", "GraphOutputs"}},
      {"no output node", {VarNode("a"), ReluNode("a", "b")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ir::InternalGraph g = GraphOf(c.nodes);
    // Both fields get values other than their defaults so that the checks can show the sorted
    // graph starts without them.
    g.qparams = {{"a", {{0.5f, 1}}}};
    g.id_counter = 3;
    const ir::InternalGraph sorted = TopologicalSort(g);
    // Without an output node the walk has no starting point, so that case yields an empty graph.
    EXPECT_EQ(NodeIds(sorted), c.want);
    EXPECT_TRUE(sorted.qparams.empty());
    EXPECT_EQ(sorted.id_counter, 0);
    // A graph handed over gives the same nodes, moved instead of copied.
    const ir::InternalGraph moved = TopologicalSort(ir::InternalGraph(g));
    EXPECT_EQ(moved.operators, sorted.operators);
    EXPECT_TRUE(moved.qparams.empty());
    EXPECT_EQ(moved.id_counter, 0);
  }
}

TEST(TopologicalSort, Refusals) {
  EXPECT_THROW(TopologicalSort(GraphOf({ReluNode("ghost", "b"), OutputOf({"b"})})), std::out_of_range);
  try {
    // The walk goes from b to a, then x, and meets b again while b is still unfinished, which is
    // why the message names b.
    TopologicalSort(GraphOf({VarNode("x"), AddNode("x", "b", "a"), ReluNode("a", "b"), OutputOf({"b"})}));
    ADD_FAILURE() << "cycle accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Found a cycle through b while sorting the graph");
  }
}

TEST(TopologicalSort, DeepChainNeedsNoDeepRecursion) {
  // One nested call per node would need about 30000 stack frames; the sort must get through this
  // chain without them.
  constexpr int kDepth = 30000;
  std::vector<InternalOperator> nodes{VarNode("n0")};
  for (int i = 1; i <= kDepth; ++i) nodes.push_back(ReluNode("n" + std::to_string(i - 1), "n" + std::to_string(i)));
  nodes.push_back(OutputOf({"n" + std::to_string(kDepth)}));
  const ir::InternalGraph sorted = TopologicalSort(GraphOf(nodes));
  ASSERT_EQ(sorted.operators.size(), nodes.size());
  EXPECT_EQ(sorted.operators.front(), nodes.front());
  // The nodes are already in order and n0 has index 0, so index kDepth is the last ReLU, just
  // before the output node.
  EXPECT_EQ(sorted.operators[kDepth], nodes[kDepth]);
}

Ids OutputsOf(const std::vector<ir::InternalGraph>& subgraphs) {
  Ids ids;
  for (const auto& g : subgraphs) {
    // Relies on the output node being the last operator; a graph built otherwise would give a null
    // pointer here. The first output id stands for the whole subgraph, with "-" for one that has
    // no outputs.
    const auto& outputs = g.operators.back().get<ir::OutputNode>()->outputs;
    ids.push_back(outputs.empty() ? "-" : outputs[0].id);
  }
  return ids;
}

TEST(TopologicalSortOfSubgraphs, ProducersFirstInListOrder) {
  struct Case {
    const char* name;
    std::vector<ir::InternalGraph> subgraphs;
    Ids want;
  };
  // When t0 reads t2, t2 moves directly before t0 and t1 keeps its place after them. The id m has
  // no producer in the lists and is taken as coming from outside. Reading one's own output is no
  // cycle, and a producer of two tensors is placed once.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one without a Var", {GraphOf({OutputOf({})})}, {"-"}},
      {"S0 reads S2", {Piece({"t2"}, "t0"), Piece({"m"}, "t1"), Piece({"m"}, "t2")}, {"t2", "t0", "t1"}},
      {"S1 reads S3",
       {Piece({"m"}, "t0"), Piece({"t3"}, "t1"), Piece({"m"}, "t2"), Piece({"m"}, "t3")},
       {"t0", "t3", "t1", "t2"}},
      {"reads its own output", {Piece({"t0"}, "t0"), Piece({"t0"}, "t1")}, {"t0", "t1"}},
      {"writes nothing", {Piece({"m"}, ""), Piece({"m"}, "t1")}, {"t1"}},
      {"two tensors of one producer",
       {Piece({"t1", "u1"}, "t0"),
        GraphOf({VarNode("m"), ReluNode("m", "t1"), ReluNode("m", "u1"), OutputOf({"t1", "u1"})})},
       {"t1", "t0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputsOf(TopologicalSort(c.subgraphs)), c.want);
  }
}

TEST(TopologicalSortOfSubgraphs, Refusals) {
  EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>([] {
              TopologicalSort(std::vector<ir::InternalGraph>{Piece({"t1"}, "t0"), Piece({"t0"}, "t1")});
            }),
            "Found cycles while performing topological sort");
  // In a list of two, a graph without an output node and one without a Var fail with different
  // types, while a Var-less graph alone in its list is handed back.
  EXPECT_THROW(TopologicalSort(std::vector<ir::InternalGraph>{Piece({"m"}, "t0"), GraphOf({VarNode("m")})}),
               std::invalid_argument);
  EXPECT_THROW(TopologicalSort(std::vector<ir::InternalGraph>{Piece({"m"}, "t0"), GraphOf({OutputOf({})})}),
               std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile

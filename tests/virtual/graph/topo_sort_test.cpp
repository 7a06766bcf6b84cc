#include "virtual/graph/topo_sort.h"

#include <gtest/gtest.h>

#include "../test_ir.h"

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
using testing::T;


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
    g.qparams = {{"a", {{0.5f, 1}}}};
    g.id_counter = 3;
    const ir::InternalGraph sorted = TopologicalSort(g);
    EXPECT_EQ(NodeIds(sorted), c.want);
    EXPECT_TRUE(sorted.qparams.empty());
    EXPECT_EQ(sorted.id_counter, 0);
  }
}

TEST(TopologicalSort, Refusals) {
  EXPECT_THROW(TopologicalSort(GraphOf({ReluNode("ghost", "b"), OutputOf({"b"})})), std::out_of_range);
  try {
    TopologicalSort(GraphOf({VarNode("x"), AddNode("x", "b", "a"), ReluNode("a", "b"), OutputOf({"b"})}));
    ADD_FAILURE() << "cycle accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Found a cycle through b while sorting the graph");
  }
}

TEST(TopologicalSort, DeepChainNeedsNoDeepRecursion) {
  constexpr int kDepth = 30000;
  std::vector<InternalOperator> nodes{VarNode("n0")};
  for (int i = 1; i <= kDepth; ++i) nodes.push_back(ReluNode("n" + std::to_string(i - 1), "n" + std::to_string(i)));
  nodes.push_back(OutputOf({"n" + std::to_string(kDepth)}));
  const ir::InternalGraph sorted = TopologicalSort(GraphOf(nodes));
  ASSERT_EQ(sorted.operators.size(), nodes.size());
  EXPECT_EQ(sorted.operators.front(), nodes.front());
  EXPECT_EQ(sorted.operators[kDepth], nodes[kDepth]);
}

}  // namespace
}  // namespace ruvo::compile

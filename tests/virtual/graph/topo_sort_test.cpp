#include "virtual/graph/topo_sort.h"

#include <gtest/gtest.h>

#include "../test_ir.h"

namespace ruvo::compile {
namespace {

using ir::InternalOperator;
using testing::Ids;
using testing::NodeIds;
using testing::T;

InternalOperator Var(const std::string& id) { return InternalOperator{ir::Var{T(id)}}; }
InternalOperator Relu(const std::string& in, const std::string& out) {
  return InternalOperator{ir::ReLU{T(in), T(out)}};
}
InternalOperator Add(const std::string& lhs, const std::string& rhs, const std::string& out) {
  return InternalOperator{ir::AddOp{T(lhs), T(rhs), T(out)}};
}
InternalOperator Output(const Ids& ids) {
  ir::OutputNode out;
  for (const auto& id : ids) out.outputs.push_back(T(id));
  return InternalOperator{out};
}
ir::InternalGraph GraphOf(std::vector<InternalOperator> nodes) {
  ir::InternalGraph g;
  g.operators = std::move(nodes);
  return g;
}

TEST(TopologicalSort, PostOrderFromTheOutput) {
  struct Case {
    const char* name;
    std::vector<InternalOperator> nodes;
    Ids want;
  };
  const Case cases[] = {
      {"chain", {Var("a"), Relu("a", "b"), Relu("b", "c"), Output({"c"})}, {"a", "b", "c", "GraphOutputs"}},
      {"follows the output's inputs",
       {Var("a"), Var("b"), Relu("a", "c"), Relu("b", "d"), Output({"c", "d"})},
       {"a", "c", "b", "d", "GraphOutputs"}},
      {"diamond",
       {Var("a"), Relu("a", "b"), Relu("a", "c"), Add("b", "c", "d"), Output({"d"})},
       {"a", "b", "c", "d", "GraphOutputs"}},
      {"producers after readers",
       {Output({"c"}), Relu("b", "c"), Relu("a", "b"), Var("a")}, {"a", "b", "c", "GraphOutputs"}},
      {"unread input dropped", {Var("unused"), Var("a"), Output({"a"})}, {"a", "GraphOutputs"}},
      {"no output node", {Var("a"), Relu("a", "b")}, {}},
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
  EXPECT_THROW(TopologicalSort(GraphOf({Relu("ghost", "b"), Output({"b"})})), std::out_of_range);
  try {
    TopologicalSort(GraphOf({Var("x"), Add("x", "b", "a"), Relu("a", "b"), Output({"b"})}));
    ADD_FAILURE() << "cycle accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Found a cycle through b while sorting the graph");
  }
}

TEST(TopologicalSort, DeepChainNeedsNoDeepRecursion) {
  constexpr int kDepth = 30000;
  std::vector<InternalOperator> nodes{Var("n0")};
  for (int i = 1; i <= kDepth; ++i) nodes.push_back(Relu("n" + std::to_string(i - 1), "n" + std::to_string(i)));
  nodes.push_back(Output({"n" + std::to_string(kDepth)}));
  const ir::InternalGraph sorted = TopologicalSort(GraphOf(nodes));
  ASSERT_EQ(sorted.operators.size(), nodes.size());
  EXPECT_EQ(sorted.operators.front(), nodes.front());
  EXPECT_EQ(sorted.operators[kDepth], nodes[kDepth]);
}

}  // namespace
}  // namespace ruvo::compile

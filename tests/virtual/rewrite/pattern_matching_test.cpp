/*
 * Tests matching and rewriting on GraphDef, a list of named nodes built from an ir::InternalGraph
 * through Relations. DefOf makes such a list from a few operators, and MatchedNames runs
 * GraphMatcher over it and reduces the matches to node names for the table in Matches to compare.
 * The transform tests give MatchAndTransform a callback that supplies the replacement nodes, and
 * the last two tests send whole graphs through RewriteMatches, once kept and once handed over.
 * Nodes refer to each other by name, so the strings in a test define its edges.
 */
#include "virtual/rewrite/pattern_matching.h"

#include <gtest/gtest.h>

#include "support/test_ir.h"
#include "virtual/rewrite/match_rewrite.h"

namespace ruvo::compile {
namespace {

using testing::AddNode;
using ir::InternalOperator;
using testing::GraphOf;
using testing::Ids;
using testing::OutputOf;
using testing::ReluNode;
using testing::T;
using testing::VarNode;

InternalOperator Clip(const std::string& in, const std::string& out) {
  return InternalOperator{ir::Clip{0.0f, 6.0f, T(in), T(out)}};
}

GraphDef DefOf(std::vector<InternalOperator> nodes) { return GraphDef(Relations(GraphOf(std::move(nodes)))); }

// Root names of the matches and, per match, the names of its nodes.
std::vector<Ids> MatchedNames(const GraphDef& graph, const OpTypePattern& pattern) {
  std::vector<NodeMatch> matches;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a vector.
  EXPECT_TRUE(GraphMatcher(graph).GetOpTypeMatches(pattern, &matches));
  std::vector<Ids> result;
  for (const auto& m : matches) {
    std::vector<NodeDef> nodes;
    // The root comes first, and a node that fills two positions is listed once: an add of t and t
    // gives a, t and not a, t, t.
    MatchedNodesAsArray(m, &nodes);
    Ids names;
    for (const auto& n : nodes) names.push_back(n.name);
    result.push_back(names);
  }
  return result;
}

Ids NamesOf(const GraphDef& graph) {
  Ids names;
  for (const auto& n : graph.nodes) names.push_back(n.name);
  return names;
}

// An id is the position of the type in the operator variant, so inserting or moving an alternative
// shifts the ids after it. Other tests here write some ids as plain numbers: 4 for the add, 20 for
// the output node and 0 for a variable in a pattern.
TEST(PatternMatching, OpIdsAreInternalAlternativeIndices) {
  EXPECT_EQ(OpId<ir::Var>(), 0);
  EXPECT_EQ(OpId<ir::AddOp>(), 4);
  EXPECT_EQ(OpId<ir::Requantize>(), 12);
  EXPECT_EQ(OpId<ir::ActRegular>(), 17);
  EXPECT_EQ(OpId<ir::OutputNode>(), 20);
  EXPECT_EQ(OpId<ir::QuantizedTransConv2d>(), 38);
}

// The add reads x twice and keeps both entries, so inputs is a list of operands and not a set of
// predecessors.
TEST(PatternMatching, GraphDefMirrorsTheIndex) {
  const GraphDef def = DefOf({VarNode("x"), AddNode("x", "x", "a"), OutputOf({"a"})});
  ASSERT_EQ(def.nodes.size(), 3u);
  EXPECT_EQ(def.nodes[1].name, "a");
  EXPECT_EQ(def.nodes[1].op, 4);
  EXPECT_EQ(def.nodes[1].inputs, (Ids{"x", "x"}));
  EXPECT_EQ(def.nodes[2].name, "GraphOutputs");
  EXPECT_EQ(def.nodes[2].op, 20);
}

TEST(PatternMatching, Matches) {
  // Two clips in a row let matches compete: c1 is a root candidate itself and also the input of
  // the candidate c2.
  const std::vector<InternalOperator> chain = {VarNode("x"), Clip("x", "c1"), Clip("c1", "c2"),
                                               OutputOf({"c2"})};
  const int32_t clip = OpId<ir::Clip>();
  struct Case {
    const char* name;
    std::vector<InternalOperator> nodes;
    OpTypePattern pattern;
    std::vector<Ids> want;
  };
  // A pattern is a list of accepted ids followed by one pattern per input. With a clip over any
  // input, c1 takes x first; c2 would need c1, which is already used, so one match remains. A
  // wildcard input still needs a real node, so a clip of ghost does not match, and neither does a
  // clip with one input when the pattern asks for two.
  const Case cases[] = {
      {"wildcard matches every node", chain, {{kAnyOp}, {}},
       {{"x"}, {"c1"}, {"c2"}, {"GraphOutputs"}}},
      {"empty list matches nothing", chain, {{}, {}}, {}},
      {"a listed -1 is no wildcard", chain, {{kAnyOp, clip}, {}}, {{"c1"}, {"c2"}}},
      {"earlier root wins", chain, {{clip}, {{{kAnyOp}, {}}}}, {{"c1", "x"}}},
      {"one node in two positions", {VarNode("t"), AddNode("t", "t", "a"), OutputOf({"a"})},
       {{OpId<ir::AddOp>()}, {{{0}, {}}, {{0}, {}}}}, {{"a", "t"}}},
      {"more input patterns than inputs", chain, {{clip}, {{{kAnyOp}, {}}, {{kAnyOp}, {}}}}, {}},
      {"input that names no node", {Clip("ghost", "c"), OutputOf({"c"})},
       {{clip}, {{{kAnyOp}, {}}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole lists are compared, so the order of the matches counts too: it follows the order of
    // the nodes in the graph.
    EXPECT_EQ(MatchedNames(DefOf(c.nodes), c.pattern), c.want);
  }
}

TEST(PatternMatching, TransformPutsNewNodesAtTheRoot) {
  // c1 = clip(x) fused with relu r = relu(c1) into one node named r.
  const GraphDef input = DefOf({VarNode("x"), Clip("x", "c1"), VarNode("y"), ReluNode("c1", "r"),
                                OutputOf({"r", "y"})});
  const OpTypePattern relu_of_clip{{OpId<ir::ReLU>()}, {{{OpId<ir::Clip>()}, {}}}};
  GraphDef output;
  NameSet seen_inputs, seen_outputs;
  const bool ok = MatchAndTransform(
      input, relu_of_clip,
      [&](const NodeMatch& match, const NameSet& in, const NameSet& out, std::vector<NodeDef>* nodes) {
        seen_inputs = in;
        seen_outputs = out;
        // Starting from the matched root keeps the name r, which the output node reads. The
        // operator, the id and the inputs are then replaced together so that they describe the
        // same clip of x.
        NodeDef fused = match.node;
        fused.node = ir::InternalOperator{ir::Clip{0.0f, 6.0f, T("x"), T("r")}};
        fused.op = OpId<ir::Clip>();
        fused.inputs = {"x"};
        nodes->push_back(fused);
        return true;
      },
      &output);
  EXPECT_TRUE(ok);
  // The input order was x, c1, y, r. The fused node takes the place of r and not that of c1, so y
  // now comes before it.
  EXPECT_EQ(NamesOf(output), (Ids{"x", "y", "r", "GraphOutputs"}));
  // The set names c1, which the root reads, and not x, which feeds the match from outside.
  EXPECT_EQ(seen_inputs, (NameSet{"c1"}));
  EXPECT_EQ(seen_outputs, (NameSet{"r"}));
  const ir::InternalGraph graph = output.GetInternalGraph();
  EXPECT_TRUE(graph.operators[2].is<ir::Clip>());
  EXPECT_TRUE(graph.qparams.empty());
  EXPECT_EQ(graph.id_counter, 0);

  // A callback that returns false makes the whole call return false.
  const bool aborted = MatchAndTransform(
      input, relu_of_clip,
      [](const NodeMatch&, const NameSet&, const NameSet&, std::vector<NodeDef>*) { return false; },
      &output);
  EXPECT_FALSE(aborted);
}

// A callback that succeeds but adds no nodes removes its match, which is refused when a node
// outside the match still reads one of the removed names.
TEST(PatternMatching, DroppingARootReadElsewhereFails) {
  // The match is c1 with x; c2 reads c1 from outside it, x is read only inside.
  const GraphDef input = DefOf({VarNode("x"), Clip("x", "c1"), Clip("c1", "c2"), OutputOf({"c2"})});
  const OpTypePattern clip{{OpId<ir::Clip>()}, {{{kAnyOp}, {}}}};
  GraphDef output;
  ::testing::internal::CaptureStderr();
  const std::string refusal = testing::RefusalOf([&] {
    MatchAndTransform(
        input, clip,
        [](const NodeMatch&, const NameSet&, const NameSet&, std::vector<NodeDef>*) { return true; },
        &output);
  });
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refusal, "Nodes are not preserved");
  EXPECT_NE(log.find("Expected c1 to be preserved."), std::string::npos) << log;
  // Losing x is no error, because its one reader c1 goes away with it.
  EXPECT_EQ(log.find("Expected x"), std::string::npos) << log;
}

TEST(PatternMatching, RewriteWithoutMatchesListsTheGraphAsItsIndexDoes) {
  // Two nodes of id r: the index keeps the later one, in both places.
  const ir::InternalGraph graph =
      GraphOf({VarNode("x"), ReluNode("x", "r"), Clip("x", "r"), OutputOf({"r"})});
  const MatchRewrite copy = [](const Relations&, const NodeMatch& match, std::vector<NodeDef>* nodes) {
    CopyOriginalMatch(match, nodes);
  };
  // A ReLU in the graph lets the matcher run; without an Add it is skipped.
  // A handed-over graph moves its nodes, the later r after its copy.
  for (const int32_t root : {OpId<ir::ReLU>(), OpId<ir::AddOp>()}) {
    for (const bool handed_over : {false, true}) {
      SCOPED_TRACE(std::to_string(root) + (handed_over ? " handed over" : " kept"));
      const OpTypePattern pattern{{root}, {}};
      // The temporary is a copy, so graph itself stays whole for the comparisons below and for the
      // next round.
      const ir::InternalGraph result = handed_over ? RewriteMatches(ir::InternalGraph(graph), pattern, copy)
                                                   : RewriteMatches(graph, pattern, copy);
      ASSERT_EQ(result.operators.size(), 4u);
      EXPECT_EQ(result.operators[0], graph.operators[0]);
      EXPECT_EQ(result.operators[1], graph.operators[2]);
      EXPECT_EQ(result.operators[2], graph.operators[2]);
      EXPECT_EQ(result.operators[3], graph.operators[3]);
    }
  }
}

// Without a repeated id the listing is the nodes in place, and only them:
// the quantisation map and the counter stay behind in either form.
TEST(PatternMatching, RewriteWithoutMatchesOrRepeatsKeepsOnlyTheNodes) {
  ir::InternalGraph graph = GraphOf({VarNode("x"), ReluNode("x", "r"), OutputOf({"r"})});
  // Both values differ from their defaults; otherwise the empty map and the zero counter expected
  // below would prove nothing.
  graph.qparams = {{"x", {{0.5f, 1}}}};
  graph.id_counter = 3;
  const MatchRewrite copy = [](const Relations&, const NodeMatch& match, std::vector<NodeDef>* nodes) {
    CopyOriginalMatch(match, nodes);
  };
  const OpTypePattern pattern{{OpId<ir::AddOp>()}, {}};
  for (const bool handed_over : {false, true}) {
    SCOPED_TRACE(handed_over ? "handed over" : "kept");
    const ir::InternalGraph result = handed_over ? RewriteMatches(ir::InternalGraph(graph), pattern, copy)
                                                 : RewriteMatches(graph, pattern, copy);
    EXPECT_EQ(result.operators, graph.operators);
    EXPECT_TRUE(result.qparams.empty());
    EXPECT_EQ(result.id_counter, 0);
  }
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks a graph whose vertices are instructions and buffers, with edges from a writer to its
 * buffer, from a buffer to its readers, and directly between instructions that depend on each
 * other. The tests build it from a code and dependency sets, then merge vertices into edges, copy,
 * sort, query and write it out, mostly judging the result by counts of vertices and edges. Order
 * matters in two places: Dependants needs a transitive closure computed after the last edge was
 * added, and a super-convolution graph must be added before instructions are put into it.
 */
#include "virtual/scheduling/instruction_graph.h"

#include <gtest/gtest.h>

#include <boost/graph/exception.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile::schedule {
namespace {

using namespace instructions;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::LoadWeightInto;
using compile::testing::StoreOf;
using compile::testing::W;
using IdSet = std::set<InstrId>;
using Ids = std::vector<InstrId>;

// An entry {0.2, {0.1}} says that 0.2 waits for 0.1 and becomes the edge 0.1 -> 0.2. The empty key
// has to be set before the first insertion; an id listed twice would keep its last set.
InstructionDependency::Sets Deps(std::initializer_list<std::pair<InstrId, IdSet>> entries) {
  InstructionDependency::Sets sets;
  sets.set_empty_key(InstrId{0});
  for (const auto& [id, set] : entries) sets[id] = set;
  return sets;
}

DummyLoad<Buffer<DATA>> PlaceholderLoad(Buffer<DATA> dest) {
  DummyLoad<Buffer<DATA>> load;
  load.dest = dest;
  return load;
}

DummyStore<Buffer<DATA>> PlaceholderStore(Buffer<DATA> source) {
  DummyStore<Buffer<DATA>> store;
  store.source = source;
  return store;
}

// A store of the null buffer: an instruction without buffer vertices.
StoreTile Bare() { return StoreOf(D(0, 0)); }

// Reads one buffer and writes another, so it can stand in the middle of a chain between a load and
// a store.
Upsampling UpsampleInto(Buffer<DATA> dest, Buffer<DATA> input) {
  Upsampling up;
  up.dest = dest;
  up.in_buf = input;
  return up;
}

TEST(InstructionGraph, AnEmptyCodeGivesAnEmptyGraph) {
  InstructionGraph graph(CodeBuilder().get(), Deps({}), false, false);
  EXPECT_EQ(graph.NumNodes(), 0u);
  EXPECT_EQ(graph.NumEdges(), 0u);
  EXPECT_EQ(graph.TopologicalSort(), Ids{});
  // The closure of a graph without vertices must simply return; the test passes if nothing is
  // thrown.
  graph.calculateTransitiveClosure();
}

TEST(InstructionGraph, BuffersBecomeVerticesAndMergeIntoEdges) {
  // 0.1 writes D1, read by 0.2 and 0.3; 0.4 reads D9 that nobody writes;
  // 0.5 writes D5 that nobody reads.
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(StoreOf(D(0, 1)), Id(0, 2))
      .Add(StoreOf(D(0, 1)), Id(0, 3))
      .Add(StoreOf(D(0, 9)), Id(0, 4))
      .Add(LoadTileInto(D(0, 5)), Id(0, 5));
  InstructionGraph graph(code.get(), Deps({}), false, false);
  // Five instructions and the buffers D1, D5 and D9 make 8 vertices. The 5 edges are 0.1 -> D1, D1
  // -> 0.2, D1 -> 0.3, D9 -> 0.4 and 0.5 -> D5.
  EXPECT_EQ(graph.NumNodes(), 8u);
  EXPECT_EQ(graph.NumEdges(), 5u);
  EXPECT_EQ(graph.SuccessorsOf(Id(0, 1)), (IdSet{Id(0, 2), Id(0, 3)}));
  EXPECT_EQ(graph.DependenciesOf(Id(0, 2)), IdSet{});  // a buffer is not looked through

  // Merging joins a buffer's writer to its readers and removes the buffer's out-edges, while the
  // edge into the buffer stays. D1 loses two edges and gives two new ones; D9 has no writer, so
  // its edge to 0.4 goes without a replacement: 5 - 3 + 2 = 4.
  graph.MergeBuffersIntoEdges();
  EXPECT_EQ(graph.NumNodes(), 8u);  // vertices stay
  // 0.1 -> D1, 0.1 -> 0.2, 0.1 -> 0.3, 0.5 -> D5
  EXPECT_EQ(graph.NumEdges(), 4u);
  EXPECT_EQ(graph.SuccessorsOf(Id(0, 1)), (IdSet{Id(0, 2), Id(0, 3)}));
  EXPECT_EQ(graph.DependenciesOf(Id(0, 2)), IdSet{Id(0, 1)});
  EXPECT_EQ(graph.DependenciesOf(Id(0, 4)), IdSet{});

  // The copy keeps the instructions with edges, and 0.5 whose only edge led
  // into a merged buffer; D1 and D5 go, and so do D9 and 0.4.
  const InstructionGraph copy(graph);
  EXPECT_EQ(copy.NumNodes(), 4u);
  // Of the four edges, those into D1 and D5 disappear with their buffers, which leaves 0.1 -> 0.2
  // and 0.1 -> 0.3.
  EXPECT_EQ(copy.NumEdges(), 2u);
  EXPECT_THROW(copy.SuccessorsOf(Id(0, 4)), std::out_of_range);
  EXPECT_EQ(copy.SuccessorsOf(Id(0, 5)), IdSet{});
}

TEST(InstructionGraph, NullSourcesGetNoVertexButNullDestinationsDo) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 0)), Id(0, 1)).Add(testing::ConvInto(A(0, 1), D(0, 0)), Id(0, 2));
  const InstructionGraph graph(code.get(), Deps({}), false, false);
  EXPECT_EQ(graph.NumNodes(), 4u);  // 0.1, D0.0, 0.2, A0.1
  EXPECT_EQ(graph.NumEdges(), 2u);
  // Both instructions name the null buffer D0.0, one as destination and one as source, but no edge
  // leads from it to 0.2, so they stay unconnected.
  EXPECT_EQ(graph.SuccessorsOf(Id(0, 1)), IdSet{});
}

TEST(InstructionGraph, DependencyEdgesAreNeverDoubled) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1)).Add(StoreOf(D(0, 1)), Id(0, 2));
  InstructionGraph graph(code.get(), Deps({{Id(0, 2), {Id(0, 1)}}}), false, false);
  // This edge already came from the dependency set. The count stays at 3: the two through D1 and
  // the direct one. Merging D1 would make the same edge again, so that too adds nothing.
  graph.AddEdge(Id(0, 1), Id(0, 2));
  EXPECT_EQ(graph.NumEdges(), 3u);
  graph.MergeBuffersIntoEdges();
  EXPECT_EQ(graph.NumEdges(), 2u);  // 0.1 -> D1, 0.1 -> 0.2
  EXPECT_THROW(graph.AddEdge(Id(0, 1), Id(0, 9)), std::out_of_range);
  EXPECT_THROW(graph.MergeEdgesOf(Id(0, 9)), std::out_of_range);
  // A dependency on an id that is not in the code is refused at construction.
  EXPECT_THROW(InstructionGraph(code.get(), Deps({{Id(0, 2), {Id(0, 7)}}}), false, false),
               std::out_of_range);
}

TEST(InstructionGraph, SkipFlagsLeaveLoadsAndStoresOut) {
  CodeBuilder code;
  code.Add(LoadWeightInto(W(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 1)), Id(0, 2))
      .Add(UpsampleInto(D(0, 2), D(0, 1)), Id(0, 3))
      .Add(StoreOf(D(0, 2)), Id(0, 4));
  // The sets also name instructions that the flags leave out. Those entries are passed over
  // without an exception, unlike an id the code does not contain.
  const auto deps = Deps({{Id(0, 3), {Id(0, 1), Id(0, 2)}}, {Id(0, 4), {Id(0, 3)}}});
  const InstructionGraph no_loads(code.get(), deps, true, false);
  EXPECT_THROW(no_loads.DependenciesOf(Id(0, 1)), std::out_of_range);
  EXPECT_THROW(no_loads.DependenciesOf(Id(0, 2)), std::out_of_range);
  EXPECT_EQ(no_loads.DependenciesOf(Id(0, 3)), IdSet{});
  EXPECT_EQ(no_loads.DependenciesOf(Id(0, 4)), IdSet{Id(0, 3)});
  EXPECT_EQ(no_loads.NumNodes(), 4u);  // 0.3, D1, D2, 0.4

  const InstructionGraph neither(code.get(), deps, true, true);
  EXPECT_THROW(neither.DependenciesOf(Id(0, 4)), std::out_of_range);
  EXPECT_EQ(neither.NumNodes(), 3u);
  // D1 -> 0.3 and 0.3 -> D2 remain. Both buffers keep their vertices because 0.3 uses them,
  // although the load and the store at their other ends are gone.
  EXPECT_EQ(neither.NumEdges(), 2u);
}

TEST(InstructionGraph, MergingAnInstructionJoinsItsNeighbours) {
  CodeBuilder code;
  code.Add(Bare(), Id(0, 1)).Add(Bare(), Id(0, 2)).Add(Bare(), Id(0, 3));
  const auto chain = Deps({{Id(0, 2), {Id(0, 1)}}, {Id(0, 3), {Id(0, 2)}}});

  InstructionGraph graph(code.get(), chain, false, false);
  // The new edge 0.1 -> 0.3 takes the place of 0.2 -> 0.3, so the count does not change.
  graph.MergeEdgesOf(Id(0, 2));
  EXPECT_EQ(graph.NumEdges(), 2u);  // 0.1 -> 0.3 and 0.1 -> 0.2 stay
  EXPECT_EQ(graph.SuccessorsOf(Id(0, 1)), (IdSet{Id(0, 2), Id(0, 3)}));
  EXPECT_EQ(graph.DependenciesOf(Id(0, 3)), IdSet{Id(0, 1)});
  // A depth-first search from 0.1 finishes 0.2, then 0.3, then 0.1 itself. TopologicalSort returns
  // this finishing order, in which an instruction comes after its successors.
  EXPECT_EQ(graph.TopologicalSort(), (Ids{Id(0, 2), Id(0, 3), Id(0, 1)}));
  const InstructionGraph copy(graph);
  // The copy drops the merged 0.2 along with the edge still leading into it, and keeps 0.1 -> 0.3.
  EXPECT_EQ(copy.NumNodes(), 2u);
  EXPECT_EQ(copy.NumEdges(), 1u);
  EXPECT_THROW(copy.SuccessorsOf(Id(0, 2)), std::out_of_range);

  InstructionGraph first(code.get(), chain, false, false);
  first.MergeEdgesOf(Id(0, 1));  // no in-edges: only its out-edge goes
  EXPECT_EQ(first.NumEdges(), 1u);
  EXPECT_EQ(first.DependenciesOf(Id(0, 3)), IdSet{Id(0, 2)});
  InstructionGraph last(code.get(), chain, false, false);
  last.MergeEdgesOf(Id(0, 3));  // no out-edges: no edge changes
  EXPECT_EQ(last.NumEdges(), 2u);
  EXPECT_EQ(last.SuccessorsOf(Id(0, 2)), IdSet{Id(0, 3)});
}

TEST(InstructionGraph, OrdersFollowTheDepthFirstFinish) {
  // a writes D1, b reads it and writes D2.
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1)).Add(UpsampleInto(D(0, 2), D(0, 1)), Id(0, 2));
  InstructionGraph graph(code.get(), Deps({}), false, false);
  // TopologicalSort puts the reader before the writer and ReverseTopologicalSort the writer first.
  // Buffers are vertices of the sorted graph but do not appear in either result.
  EXPECT_EQ(graph.TopologicalSort(), (Ids{Id(0, 2), Id(0, 1)}));
  EXPECT_EQ(graph.ReverseTopologicalSort(), (Ids{Id(0, 1), Id(0, 2)}));
  // Closes a cycle through the buffer, 0.1 -> D1 -> 0.2 -> 0.1, for which neither order exists.
  graph.AddEdge(Id(0, 2), Id(0, 1));
  EXPECT_THROW(graph.TopologicalSort(), boost::not_a_dag);
  EXPECT_THROW(graph.ReverseTopologicalSort(), boost::not_a_dag);
}

TEST(InstructionGraph, QueriesLookThroughBuffersOneWayAndReadTheClosure) {
  // a -> D1 -> b -> D2 -> c, and d apart.
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(UpsampleInto(D(0, 2), D(0, 1)), Id(0, 2))
      .Add(StoreOf(D(0, 2)), Id(0, 3))
      .Add(Bare(), Id(0, 4));
  InstructionGraph graph(code.get(), Deps({}), false, false);
  // Asking too early is an error with its own message, not an empty answer that could be mistaken
  // for "no dependants".
  EXPECT_EQ(ruvo::testing::RefusalOf<std::logic_error>([&] { graph.Dependants(Id(0, 1)); }),
            "Instruction graph: dependants asked before the transitive closure");

  graph.AddEdge(Id(0, 2), Id(0, 2));
  // The edge from 0.2 to itself shows up among its successors but not among its dependencies. 0.3
  // has no dependencies either, since D2 stands between it and 0.2.
  EXPECT_EQ(graph.SuccessorsOf(Id(0, 2)), (IdSet{Id(0, 2), Id(0, 3)}));
  EXPECT_EQ(graph.DependenciesOf(Id(0, 2)), IdSet{});
  EXPECT_EQ(graph.DependenciesOf(Id(0, 3)), IdSet{});

  graph.calculateTransitiveClosure();
  graph.calculateTransitiveClosure();  // a second run starts afresh
  EXPECT_EQ(graph.Dependants(Id(0, 1)), (IdSet{Id(0, 2), Id(0, 3)}));
  EXPECT_TRUE(graph.TransitiveDependency(Id(0, 1), Id(0, 3)));
  EXPECT_FALSE(graph.TransitiveDependency(Id(0, 3), Id(0, 1)));
  // A known instruction that nothing depends on gives an empty set; an unknown id throws.
  EXPECT_EQ(graph.Dependants(Id(0, 4)), IdSet{});
  EXPECT_THROW(graph.Dependants(Id(0, 9)), std::out_of_range);

  // The closure is a snapshot: a new edge has no effect on TransitiveDependency until the closure
  // is computed again. Then 0.1 reaches 0.4 by way of 0.2 and 0.3.
  graph.AddEdge(Id(0, 3), Id(0, 4));
  EXPECT_FALSE(graph.TransitiveDependency(Id(0, 1), Id(0, 4)));
  graph.calculateTransitiveClosure();
  EXPECT_TRUE(graph.TransitiveDependency(Id(0, 1), Id(0, 4)));
}

// A file that cannot be opened reads as an empty string, which differs from all the texts expected
// below, so a missing file still fails the comparison.
std::string Read(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST(InstructionGraph, SuperConvolutionGraphsAreInducedAndWrittenOut) {
  CodeBuilder code;
  code.Add(PlaceholderLoad(D(0, 2)), Id(0, 1))
      .Add(PlaceholderStore(D(0, 2)), Id(0, 3))
      .Add(Bare(), Id(0, 4));
  InstructionGraph graph(code.get(), Deps({{Id(0, 4), {Id(0, 3)}}}), false, false);
  EXPECT_EQ(ruvo::testing::RefusalOf<std::out_of_range>([&] { graph.AddToSuperConv(7, Id(0, 1)); }),
            "No super-convolution graph 7");
  graph.AddSuperConv(7);
  graph.AddToSuperConv(7, Id(0, 3));
  graph.AddSuperConv(5);
  graph.AddToSuperConv(5, Id(0, 1));
  graph.AddSuperConv(5);  // replaces the child holding 0.1
  graph.AddToSuperConv(7, Id(0, 4));
  // The refused id leaves nothing behind: the file for graph 7 below lists 0.3 and 0.4 alone.
  EXPECT_THROW(graph.AddToSuperConv(7, Id(0, 9)), std::out_of_range);

  const ruvo::testing::TempDir dir;
  {
    const ruvo::testing::InCurrentDirectory in(dir.path());
    // Files go to the current directory, hence the move into a temporary one. The slash in the
    // name becomes an underscore, so "a/.." ends up as part of a plain file name and not as a
    // path.
    graph.WriteDot("a/..");
  }
  EXPECT_EQ(Read(dir.path() / "root_a_.."),
            "digraph G {\n"
            "\"0.1\" [label=\"0.1\nDummyLoad(dest=D0.2)\"];\n"
            "\"D0.2\" [label=\"D0.2\"];\n"
            "\"0.3\" [label=\"0.3\nDummyStore(source=D0.2)\"];\n"
            "\"0.4\" [label=\"0.4\n[0 0.0] 0.4: StoreTile(bufferAddr=0, databuf=D0.0, stride=0, h=0, "
            "w=0)\"];\n"
            "\"0.1\"->\"D0.2\" ;\n"
            "\"D0.2\"->\"0.3\" ;\n"
            "\"0.3\"->\"0.4\" ;\n"
            "}\n");
  // Graph 5 is empty because adding it a second time threw away the 0.1 it held.
  EXPECT_EQ(Read(dir.path() / "sub5_a_.."), "digraph G {\n}\n");
  // The edge 0.3 -> 0.4 was never added to graph 7 by hand; it is there because both its ends are.
  // D0.2 is not a member, so its edge to 0.3 is left out.
  EXPECT_EQ(Read(dir.path() / "sub7_a_.."),
            "digraph G {\n"
            "\"0.3\" [label=\"0.3\nDummyStore(source=D0.2)\"];\n"
            "\"0.4\" [label=\"0.4\n[0 0.0] 0.4: StoreTile(bufferAddr=0, databuf=D0.0, stride=0, h=0, "
            "w=0)\"];\n"
            "\"0.3\"->\"0.4\" ;\n"
            "}\n");
  // One file for the whole graph and one for each of the two super-convolution graphs, with
  // nothing else written.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);
}

TEST(InstructionGraph, AnUnwritableDotFileIsReportedAndSkipped) {
  const InstructionGraph graph(CodeBuilder().get(), Deps({}), false, false);
  const ruvo::testing::TempDir dir;
  // Opening root_x for writing fails because a directory has that name. WriteDot must then print
  // its message and return without throwing.
  std::filesystem::create_directory(dir.path() / "root_x");  // a directory takes the name
  const ruvo::testing::InCurrentDirectory in(dir.path());
  ::testing::internal::CaptureStdout();
  graph.WriteDot("x");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error opening file: cannot save dot files");
}

}  // namespace
}  // namespace ruvo::compile::schedule

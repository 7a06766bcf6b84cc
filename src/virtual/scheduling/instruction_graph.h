#pragma once
// The scheduler's dependency graph of one piece of virtual code: every
// instruction and every buffer is a vertex, edges run from producer to
// consumer. Users reshape it: instructions that do not matter to them and
// then the buffers are merged away (predecessors joined to successors), edges
// are added, the instructions of a super convolution are gathered in a child
// graph, and the result is ordered, closed transitively or written out.
//
// Vertices are never removed, so vertex numbers stay valid; a merged vertex
// loses its out-edges and keeps its in-edges. The closure reflects the graph
// at the last calculateTransitiveClosure.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/subgraph.hpp>

#include "virtual/code/buffer.h"
#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"
#include "virtual/scheduling/instruction_dependency.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule {

class InstructionGraph {
 public:
  struct VertexP {
    std::variant<instructions::InstrId, buffer::XBuf> tag;
    bool merged = false;
  };
  using Graph = boost::subgraph<boost::adjacency_list<
      boost::setS, boost::vecS, boost::bidirectionalS, VertexP,
      boost::property<boost::edge_index_t, int>, boost::no_property, boost::listS>>;
  using Closure = boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS>;
  using Code = instructions::CodeEmitter<instructions::VirtualInstruction>;

  // Vertices for every instruction (loads left out with skip_loads,
  // StoreTile with skip_stores) and every buffer it reads (null operands
  // left out) or writes, in program order, then the dependency edges d -> k.
  // A dependency naming an instruction the code does not hold throws
  // std::out_of_range.
  InstructionGraph(const Code& code, const InstructionDependency::Sets& dependencies,
                   bool skip_loads, bool skip_stores);
  // A compacting copy: no merged vertex, no vertex without edges, instruction
  // vertices (ascending id) before buffer vertices (ascending buffer), no
  // child graphs, an empty closure.
  InstructionGraph(const InstructionGraph& other);
  InstructionGraph& operator=(const InstructionGraph&) = delete;

  // Each throws std::out_of_range "map::at" for an id without a vertex.
  void AddEdge(instructions::InstrId from, instructions::InstrId to);
  void MergeEdgesOf(instructions::InstrId id);
  void MergeBuffersIntoEdges();

  // Consumers before producers, respectively producers before consumers;
  // merged instructions stay listed. A cycle throws boost::not_a_dag.
  std::vector<instructions::InstrId> TopologicalSort() const;
  std::vector<instructions::InstrId> ReverseTopologicalSort() const;

  // Replaces the closure by that of the graph as it stands.
  void calculateTransitiveClosure();

  // Writes "root_" + name and, per super convolution, "sub" + id + "_" +
  // name into the current directory, the name made safe for a file name.
  // A file that cannot be written is reported on standard output ("Error
  // opening file: cannot save dot files") and skipped.
  void WriteDot(const std::string& name) const;
  void writeGraph(const std::string& path, const Graph& graph) const;

  // A new, empty child graph under the id (an id present is pointed at the
  // new child).
  void AddSuperConv(SuperConvId id);
  // Throws std::out_of_range naming the id when AddSuperConv never made it,
  // and "map::at" for an instruction without a vertex.
  void AddToSuperConv(SuperConvId id, instructions::InstrId instruction);

  // The instructions at the end of its out-edges, one buffer vertex looked
  // through.
  std::set<instructions::InstrId> SuccessorsOf(instructions::InstrId id) const;
  // The instructions at the start of its in-edges, itself left out.
  std::set<instructions::InstrId> DependenciesOf(instructions::InstrId id) const;
  // The instructions it reaches in the closure. Throws std::logic_error when
  // the closure has not been computed for this graph.
  std::set<instructions::InstrId> Dependants(instructions::InstrId id) const;
  bool TransitiveDependency(instructions::InstrId a, instructions::InstrId b) const;

  uint64_t NumEdges() const;
  uint64_t NumNodes() const;

 private:
  using Vertex = Graph::vertex_descriptor;

  Vertex AddVertex(const VertexP& property);
  Vertex BufferVertex(const buffer::XBuf& buf);
  // Adds the edge unless it exists; an existing edge keeps its index.
  void Join(Vertex from, Vertex to);
  void Splice(Vertex v);
  std::set<instructions::InstrId> dependants(instructions::InstrId id) const;
  std::string NodeId(Vertex v) const;
  std::string Label(Vertex v) const;

  Graph g_;
  Code code_;
  std::map<instructions::InstrId, Vertex> instr_vertex_;
  std::map<buffer::XBuf, Vertex> buffer_vertex_;
  std::map<SuperConvId, Graph*> super_conv_graphs_;  // owned by g_
  Closure closure_;
};

// The dependencies among act-unit instructions: an edge a -> b when b
// depends on a through any chain of other instructions; only act-unit
// instructions with an edge stay.
InstructionGraph ActDependencyGraph(const InstructionGraph::Code& code,
                                    const InstructionDependency::Sets& dependencies);

}  // namespace ruvo::compile::schedule

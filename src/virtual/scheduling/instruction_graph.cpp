/*
 * Holds a directed graph of instructions and buffers: edges lead from a writer to its buffer, from
 * a buffer to its reader, and from an instruction to one that depends on it. Splicing replaces a
 * vertex by edges around it and marks it merged, and the copy constructor then leaves such
 * vertices out. Neighbour queries read the current edges, while the transitive ones read closure_
 * and need calculateTransitiveClosure first. Child graphs per super convolution share the root's
 * vertices and are written as DOT files of their own.
 */
#include "virtual/scheduling/instruction_graph.h"

#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <boost/graph/reverse_graph.hpp>
#include <boost/graph/topological_sort.hpp>
#include <boost/graph/transitive_closure.hpp>

#include "io/file_replace.h"
#include "ir/internal_check.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/names/dot_text.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::VirtualInstruction;

bool Skipped(const VirtualInstruction& instruction, bool skip_loads, bool skip_stores) {
  if (skip_loads && (std::holds_alternative<instructions::LoadWeight>(instruction) ||
                     std::holds_alternative<instructions::LoadTile>(instruction))) {
    return true;
  }
  return skip_stores && std::holds_alternative<instructions::StoreTile>(instruction);
}

// A graph prints its labels from this copy, so the caller's code is needed only during
// construction.
InstructionGraph::Code CopyOf(const InstructionGraph::Code& code) {
  InstructionGraph::Code copy(code.id_gen());
  for (const InstrId id : code) copy.insertAt(code(id), copy.end());
  return copy;
}

// Drops the buffer vertices and keeps the order of the rest.
template <class Sequence>
std::vector<InstrId> InstructionsOf(const Sequence& vertices, const InstructionGraph::Graph& g) {
  std::vector<InstrId> ids;
  for (const auto v : vertices) {
    if (const auto* id = std::get_if<InstrId>(&g[v].tag)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

InstructionGraph::InstructionGraph(const Code& code,
                                   const InstructionDependency::Sets& dependencies,
                                   bool skip_loads, bool skip_stores)
    : code_(CopyOf(code)) {
  // Every instruction that is not skipped gets its vertex before the dependency pass, because a
  // dependency may name any of them and at() throws for a missing one.
  for (const InstrId id : code) {
    const VirtualInstruction& instruction = code(id);
    if (Skipped(instruction, skip_loads, skip_stores)) continue;
    const Vertex v = AddVertex({id, false});
    instr_vertex_.emplace(id, v);
    for (const auto& source : instructions::GetSources(instruction)) Join(BufferVertex(source), v);
    for (const auto& dest : instructions::GetDestinations(instruction)) Join(v, BufferVertex(dest));
  }
  for (const auto& [k, depends_on] : dependencies) {
    if (Skipped(code(k), skip_loads, skip_stores)) continue;
    for (const InstrId d : depends_on) {
      if (Skipped(code(d), skip_loads, skip_stores)) continue;
      Join(instr_vertex_.at(d), instr_vertex_.at(k));
    }
  }
}

// Copies and compacts at once. Vertices are renumbered, and neither the closure nor the
// super-convolution graphs are carried over, so both have to be made again on the copy.
InstructionGraph::InstructionGraph(const InstructionGraph& other) : code_(CopyOf(other.code_)) {
  const auto kept = [&other](Vertex v) {
    // A vertex without any edge is dropped as well, and later lookups of that instruction throw.
    // Edges to merged neighbours still count here, so an instruction linked only to those stays,
    // without edges.
    return !other.g_[v].merged && (out_degree(v, other.g_) > 0 || in_degree(v, other.g_) > 0);
  };
  for (const auto& [id, v] : other.instr_vertex_) {
    if (kept(v)) instr_vertex_.emplace(id, AddVertex({id, false}));
  }
  for (const auto& [buf, v] : other.buffer_vertex_) {
    if (kept(v)) buffer_vertex_.emplace(buf, AddVertex({buf, false}));
  }
  // Vertex numbers differ between the two graphs, so the tag links them. An edge between two
  // unmerged vertices gives both a degree above 0, so both were kept and at() finds them.
  const auto vertex_of = [this](const VertexP& p) {
    return std::visit(
        [this](const auto& tag) {
          if constexpr (std::is_same_v<std::decay_t<decltype(tag)>, InstrId>) {
            return instr_vertex_.at(tag);
          } else {
            return buffer_vertex_.at(tag);
          }
        },
        p.tag);
  };
  const auto copy_out_edges = [&](Vertex v) {
    if (other.g_[v].merged) return;
    for (const auto e : boost::make_iterator_range(out_edges(v, other.g_))) {
      const Vertex t = target(e, other.g_);
      if (other.g_[t].merged) continue;
      Join(vertex_of(other.g_[v]), vertex_of(other.g_[t]));
    }
  };
  for (const auto& [id, v] : other.instr_vertex_) copy_out_edges(v);
  for (const auto& [buf, v] : other.buffer_vertex_) copy_out_edges(v);
}

InstructionGraph::Vertex InstructionGraph::AddVertex(const VertexP& property) {
  const Vertex v = add_vertex(g_);
  g_[v] = property;
  return v;
}

InstructionGraph::Vertex InstructionGraph::BufferVertex(const buffer::XBuf& buf) {
  const auto found = buffer_vertex_.find(buf);
  if (found != buffer_vertex_.end()) return found->second;
  const Vertex v = AddVertex({buf, false});
  buffer_vertex_.emplace(buf, v);
  return v;
}

void InstructionGraph::Join(Vertex from, Vertex to) {
  // Checks for the edge first, so a pair joined by both a dependency and a splice has one edge and
  // NumEdges counts it once.
  if (!edge(from, to, g_.m_graph).second) add_edge(from, to, g_);
}

void InstructionGraph::AddEdge(InstrId from, InstrId to) {
  const Vertex t = instr_vertex_.at(to);
  Join(instr_vertex_.at(from), t);
}

void InstructionGraph::Splice(Vertex v) {
  // Both neighbour lists are taken before any change, since adding and removing edges can
  // invalidate the edge iterators. Two sources and three targets become up to six direct edges.
  std::vector<Vertex> targets, sources;
  for (const auto e : boost::make_iterator_range(out_edges(v, g_))) targets.push_back(target(e, g_));
  for (const auto e : boost::make_iterator_range(in_edges(v, g_))) sources.push_back(source(e, g_));
  for (const Vertex t : targets) {
    for (const Vertex s : sources) Join(s, t);
  }
  // A self-loop shows up among both; removing it once is enough.
  for (const Vertex t : targets) remove_edge(v, t, g_);
  // Edges into v stay behind and lead to a vertex with no way out; the flag is what lets the copy
  // constructor leave them out.
  g_[v].merged = true;
}

void InstructionGraph::MergeEdgesOf(InstrId id) { Splice(instr_vertex_.at(id)); }

void InstructionGraph::MergeBuffersIntoEdges() {
  for (const auto& [buf, v] : buffer_vertex_) Splice(v);
}

// Boost emits a topological order from its end, so an instruction comes after those that depend on
// it: an edge from a to b gives b, a. A cycle throws boost::not_a_dag.
std::vector<InstrId> InstructionGraph::TopologicalSort() const {
  std::vector<Vertex> order;
  boost::topological_sort(g_.m_graph, std::back_inserter(order));
  return InstructionsOf(order, g_);
}

// On the reversed graph the same call lists producers first: an edge from a to b gives a, b.
std::vector<InstrId> InstructionGraph::ReverseTopologicalSort() const {
  std::vector<Vertex> order;
  const auto reversed = boost::make_reverse_graph(g_.m_graph);
  boost::topological_sort(reversed, std::back_inserter(order));
  return InstructionsOf(order, g_);
}

void InstructionGraph::calculateTransitiveClosure() {
  // A second run would append to the first and shift the vertex numbers the
  // queries rely on.
  closure_ = Closure();
  if (num_vertices(g_) == 0) return;
  std::vector<Closure::vertex_descriptor> to_closure(num_vertices(g_));
  // Closure vertices are added in the order of those in g_, so a number means the same vertex in
  // both; dependants relies on this when it looks up tags in g_.
  boost::transitive_closure(
      g_.m_graph, closure_,
      boost::make_iterator_property_map(to_closure.begin(), get(boost::vertex_index, g_.m_graph)),
      get(boost::vertex_index, g_.m_graph));
}

void InstructionGraph::AddSuperConv(SuperConvId id) {
  // g_ owns the child graph; the map only points to it.
  super_conv_graphs_[id] = &g_.create_subgraph();
}

void InstructionGraph::AddToSuperConv(SuperConvId id, InstrId instruction) {
  const auto child = super_conv_graphs_.find(id);
  if (child == super_conv_graphs_.end()) {
    throw std::out_of_range("No super-convolution graph " + std::to_string(id));
  }
  // This overload puts an existing root vertex into the child instead of making a new one. An
  // instruction skipped at construction has no vertex, so at() throws.
  add_vertex(instr_vertex_.at(instruction), *child->second);
}

// Looks one step ahead, through a buffer where needed: if i writes B, and j and k read B, the
// result holds j and k. The set absorbs j when a direct dependency edge finds it a second time.
std::set<InstrId> InstructionGraph::SuccessorsOf(InstrId id) const {
  std::set<InstrId> successors;
  for (const auto e : boost::make_iterator_range(out_edges(instr_vertex_.at(id), g_))) {
    const Vertex t = target(e, g_);
    if (const auto* instruction = std::get_if<InstrId>(&g_[t].tag)) {
      successors.insert(*instruction);
      continue;
    }
    for (const auto reader : boost::make_iterator_range(out_edges(t, g_))) {
      const auto& tag = g_[target(reader, g_)].tag;
      if (!std::holds_alternative<InstrId>(tag)) {
        RUVO_INTERNAL()
            << "Check failed: std::holds_alternative<ir::InstrId>(g_[it->m_target].tag) ";
      }
      successors.insert(std::get<InstrId>(tag));
    }
  }
  return successors;
}

// Unlike SuccessorsOf, this does not look through buffers: a producer shows up only by a direct
// edge, such as one from the given dependencies or from a splice.
std::set<InstrId> InstructionGraph::DependenciesOf(InstrId id) const {
  std::set<InstrId> dependencies;
  for (const auto e : boost::make_iterator_range(in_edges(instr_vertex_.at(id), g_))) {
    if (const auto* instruction = std::get_if<InstrId>(&g_[source(e, g_)].tag)) {
      dependencies.insert(*instruction);
    }
  }
  // An instruction that reads and writes the same buffer gets a self-loop when that buffer is
  // spliced.
  dependencies.erase(id);
  return dependencies;
}

std::set<InstrId> InstructionGraph::dependants(InstrId id) const {
  const Vertex v = instr_vertex_.at(id);
  // The closure is a snapshot. The counts differ when it was never computed, while edges joined or
  // spliced afterwards appear only after another run.
  if (num_vertices(closure_) != num_vertices(g_)) {
    throw std::logic_error("Instruction graph: dependants asked before the transitive closure");
  }
  std::set<InstrId> reached;
  for (const auto w : boost::make_iterator_range(adjacent_vertices(v, closure_))) {
    if (const auto* instruction = std::get_if<InstrId>(&g_[w].tag)) reached.insert(*instruction);
  }
  return reached;
}

std::set<InstrId> InstructionGraph::Dependants(InstrId id) const { return dependants(id); }

// True when b is reachable from a, so b waits for a directly or through others. Each call builds
// the full set; for many tests against one a, call dependants once.
bool InstructionGraph::TransitiveDependency(InstrId a, InstrId b) const {
  return dependants(a).contains(b);
}

uint64_t InstructionGraph::NumEdges() const { return num_edges(g_); }
uint64_t InstructionGraph::NumNodes() const { return num_vertices(g_); }

std::string InstructionGraph::NodeId(Vertex v) const {
  std::ostringstream os;
  std::visit([&os](const auto& tag) { os << tag; }, g_[v].tag);
  return os.str();
}

std::string InstructionGraph::Label(Vertex v) const {
  std::ostringstream os;
  if (const auto* id = std::get_if<InstrId>(&g_[v].tag)) {
    os << *id << "\n" << code_(*id);
  } else {
    os << std::get<buffer::XBuf>(g_[v].tag);
  }
  return os.str();
}

void InstructionGraph::writeGraph(const std::string& path, const Graph& graph) const {
  std::string text = "digraph G {\n";
  for (const auto v : boost::make_iterator_range(vertices(graph))) {
    // A child numbers its vertices by itself while tags are read from g_, so each number is
    // translated first; for the root this changes nothing.
    const Vertex global = graph.local_to_global(v);
    text += DotId(NodeId(global)) + " [label=\"" + QuotedText(Label(global)) + "\"];\n";
  }
  for (const auto e : boost::make_iterator_range(edges(graph))) {
    text += DotId(NodeId(graph.local_to_global(source(e, graph)))) + "->" +
            DotId(NodeId(graph.local_to_global(target(e, graph)))) + " ;\n";
  }
  text += "}\n";
  // A failed write is only reported on cout; the caller gets no error, and WriteDot goes on to the
  // next graph.
  if (!io::WriteFileReplacing(path, text)) {
    std::cout << "Error opening file: cannot save dot files" << std::flush;
  }
}

void InstructionGraph::WriteDot(const std::string& name) const {
  // The name x becomes root_x here and, for super convolution 3, sub3_x below, each passed through
  // SafeFileName.
  writeGraph(io::SafeFileName("root_" + name), g_);
  for (const auto& [id, child] : super_conv_graphs_) {
    writeGraph(io::SafeFileName("sub" + std::to_string(id) + "_" + name), *child);
  }
}

InstructionGraph ActDependencyGraph(const InstructionGraph::Code& code,
                                    const InstructionDependency::Sets& dependencies) {
  // Nothing is skipped, so MergeEdgesOf finds a vertex for each id of the code.
  InstructionGraph graph(code, dependencies, false, false);
  for (const InstrId id : code) {
    // If act a writes B, a convolution reads B and writes C, and act b reads C, the splices leave
    // a direct edge from a to b.
    if (instructions::ModuleType(code(id)) != Module::ACT) graph.MergeEdgesOf(id);
  }
  // The explicit construction in the return matters: returning the local by name could elide the
  // copy constructor, and the merged vertices would remain.
  graph.MergeBuffersIntoEdges();
  // The compacting copy keeps the act-unit instructions and their edges.
  return InstructionGraph(graph);
}

}  // namespace ruvo::compile::schedule

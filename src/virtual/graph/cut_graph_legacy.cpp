/*
 * Splits a graph into subgraphs that each end in one output, and divides every piece again until a
 * division leaves it whole. A division labels nodes with the outputs that reach them, picks cut
 * points from those labels, reader counts and tensor areas, then walks back from the outputs and
 * from each cut point it meets. Every walk becomes one graph. The steps share the member sets and
 * must run in that order.
 */
#include "virtual/graph/cut_graph_legacy.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "ir/relations.h"
#include "virtual/graph/output_node.h"
#include "virtual/graph/subgraph_io_areas.h"
#include "virtual/graph/topo_sort.h"

namespace ruvo::compile {
namespace {

bool IsConstant(const ir::InternalOperator& op) {
  return op.is<ir::FloatVecConstant>() || op.is<ir::Int32VecConstant>() || op.is<ir::Int8VecConstant>();
}

// Its result stays in accumulators, which only the act layers of the same
// subgraph read: never a cut point.
bool IsAccumulating(const ir::InternalOperator& op) {
  return op.is<ir::QuantizedConv2d>() || op.is<ir::QuantizedTransConv2d>();
}

// One division of one graph into the branches between its cut points.
class DivideGraph {
 public:
  // Keeps a reference to the graph, which must outlive this object. Tensors are compared with the
  // area of a tile, not its sides: with 64 x 64 tiles, a 16 x 256 tensor counts as exactly one
  // tile (4096).
  DivideGraph(const ir::InternalGraph& graph, const CCfg& options, const vyn::Arch& arch)
      : tile_area_(int64_t{std::min(static_cast<int>(options.max_tile_height), arch.max_tile_height)} *
                   std::min(static_cast<int>(options.max_tile_width), arch.max_tile_width)),
        graph_(graph),
        rel_(graph) {}

  std::vector<ir::InternalGraph> DoIt() {
    const auto& outputs = RequireOutputNode(graph_.operators).outputs;
    for (size_t i = 0; i < outputs.size(); ++i) AssignBranch(outputs[i].id, static_cast<int32_t>(i));
    ChooseCutPoints();

    std::set<std::string> done;
    std::set<std::string> frontier;
    for (const auto& t : outputs) frontier.insert(t.id);
    std::vector<std::vector<std::string>> branches;
    while (!frontier.empty()) {
      std::set<std::string> next;
      for (const auto& root : frontier) {
        // Marks from the labelling or the previous branch would stop this walk early, and a node
        // shared by two branches would be missing from the second.
        visited_.clear();
        branches.emplace_back();
        BuildBranch(root, branches.back(), root, next);
      }
      done.insert(frontier.begin(), frontier.end());
      frontier.clear();
      // A cut point can be met again from a later level; the test against `done` keeps it from
      // being built twice.
      for (const auto& id : next) {
        if (done.count(id) == 0) frontier.insert(id);
      }
    }
    // Built only after the loop, because `done` must hold every root before CreateGraph can tell
    // which members of a branch become a Var.
    std::vector<ir::InternalGraph> pieces;
    for (const auto& branch : branches) pieces.push_back(CreateGraph(branch, done));
    return pieces;
  }

 private:
  int64_t Area(const std::string& id) const {
    // Height and width are dims 2 and 3, so a shape below rank 4 throws. The product is taken in
    // 64 bits.
    const auto& dims = rel_.ops.at(id).Visit(GetTensor{}).shape.shape;
    return int64_t{dims.at(2)} * dims.at(3);
  }

  bool IsDivisible(const std::string& id) const {
    const auto& op = rel_.ops.at(id);
    return !IsAccumulating(op) && !op.is<ir::Var>() && !IsConstant(op) && !op.is<ir::OutputNode>();
  }

  // Labels `id` and, on the first visit, its ancestors with branch `branch`.
  void AssignBranch(const std::string& id, int32_t branch) {
    // Labelled before the visited test: a node reached from a second output gets both labels, but
    // the walk does not go on to its ancestors. Several labels thus mark where the paths of
    // outputs meet.
    branches_[id].insert(branch);
    if (visited_.count(id) != 0) return;
    for (const auto& input : rel_.inputs.at(id)) {
      if (!IsConstant(rel_.ops.at(input))) AssignBranch(input, branch);
    }
    // Pushed after its inputs, so order_ runs from producers to readers.
    order_.push_back(id);
    visited_.insert(id);
  }

  // Follows single readers from `id` to an activation joining paths, a fork,
  // a dead end or the output node.
  std::string EndOfChain(std::string id) const {
    while (id != kGraphOutputs && !rel_.ops.at(id).is<ir::ActResidual>() && rel_.consumers.at(id).size() == 1) {
      id = rel_.consumers.at(id)[0];
    }
    return id;
  }

  // `id`, or the act layer alone reading its accumulators; none when
  // several nodes read them.
  std::optional<std::string> PastAccumulators(std::string id) const {
    while (IsAccumulating(rel_.ops.at(id))) {
      const auto& readers = rel_.consumers.at(id);
      if (readers.size() != 1) return std::nullopt;
      id = readers[0];
    }
    return id;
  }

  // A large model input cut at the first operator after it that shrinks it
  // or is below a tile.
  void CutAfterInput(const std::string& n, bool& pending) {
    const auto& consumers = rel_.consumers.at(n);
    if (consumers.size() != 1 || Area(n) < tile_area_) return;
    std::string c = consumers[0];
    // Only the first divisible operator is tested. With 64 x 64 tiles, a 128 x 128 input read by a
    // convolution that halves it is cut at the activation behind it, as 4096 < 16384.
    while (!IsDivisible(c)) {
      if (rel_.consumers.at(c).empty()) return;
      c = rel_.consumers.at(c)[0];
    }
    if (Area(c) < tile_area_ || Area(c) < Area(n)) {
      cut_points_.insert(c);
      pending = false;
    }
  }

  void ChooseCutPoints() {
    // Carries a wanted cut on to a later node of order_; that node need not read the one that
    // asked for it.
    bool pending = false;
    for (const auto& n : order_) {
      const auto& op = rel_.ops.at(n);
      if (IsAccumulating(op) || IsConstant(op) || op.is<ir::OutputNode>()) continue;
      if (op.is<ir::Var>()) {
        CutAfterInput(n, pending);
        continue;
      }
      const auto& consumers = rel_.consumers.at(n);
      const bool read_by_output = std::count(consumers.begin(), consumers.end(), kGraphOutputs) != 0;
      if (branches_.at(n).size() > 1) {
        if (consumers.size() == 2 && read_by_output) {
          pending = true;
        } else if (consumers.size() >= 2) {
          cut_points_.insert(n);
          pending = false;
        } else {
          pending = true;
        }
      } else if (pending) {
        cut_points_.insert(n);
        pending = false;
      } else if (consumers.size() == 2 && !read_by_output) {
        // Paths that end in the same joining activation stay together, as in a residual block.
        // Otherwise each path is cut behind its first reader, past any accumulators.
        const std::string a = EndOfChain(consumers[0]);
        const std::string b = EndOfChain(consumers[1]);
        if (a != b && a != kGraphOutputs && b != kGraphOutputs) {
          for (const auto& c : consumers) {
            if (const auto cut = PastAccumulators(c)) cut_points_.insert(*cut);
          }
        }
      } else {
        // A tensor of at least one tile that a reader shrinks is cut here when it has several
        // readers. With a single reader the cut waits, so that it can fall on the smaller result.
        const bool shrinks = std::any_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
          return c != kGraphOutputs && Area(c) < Area(n);
        });
        if (Area(n) < tile_area_ || !shrinks) continue;
        if (consumers.size() >= 2) {
          cut_points_.insert(n);
        } else {
          pending = true;
        }
      }
    }
  }

  // Post-order from `root`, stopping at other cut points, which are recorded
  // in `found`.
  void BuildBranch(const std::string& id, std::vector<std::string>& branch, const std::string& root,
                   std::set<std::string>& found) {
    if (visited_.count(id) != 0) return;
    // The root may be a cut point itself and must still be expanded. Other cut points are not
    // marked visited, so one read twice is pushed twice and CreateGraph drops the repeat.
    if (id != root && cut_points_.count(id) != 0) {
      found.insert(id);
      branch.push_back(id);
      return;
    }
    for (const auto& input : rel_.inputs.at(id)) BuildBranch(input, branch, root, found);
    branch.push_back(id);
    visited_.insert(id);
  }

  // A cut point on the branch becomes a Var; the root ends it, alone in the
  // output node.
  ir::InternalGraph CreateGraph(const std::vector<std::string>& branch, const std::set<std::string>& boundary) const {
    ir::InternalGraph g;
    std::set<std::string> placed;
    // BuildBranch pushes the root last. The loop leaves it out because it is in `boundary` too and
    // would become a Var instead of being computed.
    for (size_t i = 0; i + 1 < branch.size(); ++i) {
      const std::string& q = branch[i];
      if (!placed.insert(q).second) continue;
      const ir::InternalOperator& op = rel_.ops.at(q);
      const bool copied = boundary.count(q) == 0 || op.is<ir::Var>();
      g.operators.push_back(copied ? op : ir::InternalOperator{ir::Var{op.Visit(GetTensor{})}});
    }
    const ir::InternalOperator& root = rel_.ops.at(branch.back());
    g.operators.push_back(root);
    g.operators.emplace_back(ir::OutputNode{{root.Visit(GetTensor{})}});
    return g;
  }

  std::set<std::string> cut_points_;
  std::map<std::string, std::set<int32_t>> branches_;
  std::vector<std::string> order_;
  std::set<std::string> visited_;
  const int64_t tile_area_;
  const ir::InternalGraph& graph_;
  const Relations rel_;
};

void RecCutter(const vyn::Arch& arch, const CCfg& options, const ir::InternalGraph& graph,
               std::vector<ir::InternalGraph>& out) {
  std::vector<ir::InternalGraph> pieces = DivideGraph(graph, options, arch).DoIt();
  // One piece means a single output and no cut met on the way, which ends the recursion. Otherwise
  // each piece has new reader counts, and dividing it may find further cuts.
  if (pieces.size() == 1) {
    out.push_back(std::move(pieces[0]));
    return;
  }
  for (const auto& piece : pieces) RecCutter(arch, options, piece, out);
}

}  // namespace

std::vector<ir::InternalGraph> PassCutGraphLegacy(const ir::InternalGraph& graph, const vyn::Arch& arch,
                                                  const CCfg& options) {
  RequireOutputNode(graph.operators);
  if (IsEmptySubgraph(graph)) return {graph};
  std::vector<ir::InternalGraph> out;
  RecCutter(arch, options, graph, out);
  // The walks go from outputs back to inputs, so the pieces still need sorting into dependency
  // order.
  return TopologicalSort(out);
}

}  // namespace ruvo::compile

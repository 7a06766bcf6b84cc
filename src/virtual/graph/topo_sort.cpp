/*
 * Orders the nodes of one graph, or a list of subgraphs, so that producers come before their
 * readers. SortTop walks back from the output node and yields positions, which NodesAt turns into
 * the sorted graph. SubgraphSortTop finds its edges by matching the output ids of one subgraph
 * with the Var ids of another. HasCycles has to run before its Run, whose walk does not look for
 * cycles itself.
 */
#include "virtual/graph/topo_sort.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "ir/relations.h"
#include "virtual/graph/output_node.h"
#include "virtual/rewrite/nodes_at.h"

namespace ruvo::compile {
namespace {

// Positions of the nodes the output node needs, each after what it reads.
class SortTop {
 public:
  explicit SortTop(const ir::InternalGraph& graph)
      : nodes_(graph.operators), rel_(graph.operators), states_(graph.operators.size(), State::kNew) {}

  std::vector<size_t> Run() && {
    // Every output node indexes under the same id, the last one winning.
    const ir::InternalOperator* output = rel_.ops.find(kGraphOutputs);
    if (output != nullptr && output->is<ir::OutputNode>()) VisitArgs(kGraphOutputs);
    return std::move(positions_);
  }

 private:
  enum class State : uint8_t { kNew, kInProgress, kDone };
  struct Frame {
    size_t position;
    const std::vector<std::string>* inputs;
    size_t next_input = 0;
  };

  // Pointer arithmetic, valid only while the index refers to elements of nodes_ itself: rel_ is
  // built from that same vector, which must not change during the walk.
  size_t PositionOf(const ir::InternalOperator& node) const {
    return static_cast<size_t>(&node - nodes_.data());
  }

  // Throws std::out_of_range when no node produces `id`.
  Frame FrameOf(const std::string& id) const {
    const std::vector<std::string>* inputs = &rel_.inputs.at(id);
    return {PositionOf(rel_.ops.at(id)), inputs};
  }

  // Appends the producer of `id` after everything it reads. Nodes stand for
  // their ids: an id has one node, the last with that id.
  void VisitArgs(const std::string& id) {
    std::vector<Frame> stack{FrameOf(id)};
    states_[stack.back().position] = State::kInProgress;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_input < top.inputs->size()) {
        // The cursor advances before the push, so the frame resumes at its next input. The push
        // may reallocate the stack and leave top dangling, hence the continue after it.
        const std::string& input = (*top.inputs)[top.next_input++];
        if (const ir::InternalOperator* node = rel_.ops.find(input)) {
          State& state = states_[PositionOf(*node)];
          if (state == State::kDone) continue;
          // In progress means the node is still on the stack, so meeting it again closes a loop; a
          // done node is merely a shared input.
          if (state == State::kInProgress) {
            throw std::runtime_error("Found a cycle through " + input + " while sorting the graph");
          }
          state = State::kInProgress;
        }
        // An id without a node gets here too, and the lookup in FrameOf throws.
        stack.push_back(FrameOf(input));
        continue;
      }
      positions_.push_back(top.position);
      states_[top.position] = State::kDone;
      stack.pop_back();
    }
  }

  const std::vector<ir::InternalOperator>& nodes_;
  const Relations rel_;
  std::vector<size_t> positions_;
  std::vector<State> states_;  // per node position
};

// Edges are kept as producer lists: producers_[j] holds each k with an output id that a Var of j
// carries. Several shared ids repeat k, which both walks tolerate.
class SubgraphSortTop {
 public:
  explicit SubgraphSortTop(const std::vector<ir::InternalGraph>& subgraphs) {
    for (size_t k = 0; k < subgraphs.size(); ++k) {
      const int index = static_cast<int>(k);
      subgraphs_[index] = subgraphs[k];
      // Creates the empty list up front, so that a subgraph without producers is still found by
      // the loops and by at().
      producers_[index];
      for (const auto& node : subgraphs[k].operators) {
        if (node.is<ir::Var>()) inputs_[index].push_back(node.Visit(GetTensor{}).id);
      }
    }
    for (const auto& [k, graph] : subgraphs_) {
      const auto& outputs = RequireOutputNode(graph.operators).outputs;
      // A subgraph with no outputs is no root and, having no id to match, no producer either, so
      // it never reaches the result.
      if (!outputs.empty()) roots_.push_back(k);
      for (const auto& t : outputs) {
        for (auto& [j, producers] : producers_) {
          if (j == k) continue;
          const auto input = inputs_.find(j);
          if (input == inputs_.end()) {
            throw std::out_of_range("Subgraph " + std::to_string(j) + " has no input");
          }
          for (const auto& id : input->second) {
            if (id == t.id) producers.push_back(k);
          }
        }
      }
    }
  }

  // Searches breadth-first back from the producers of each subgraph; arriving at the start again
  // is a cycle. With 0 reading 1 and 1 reading 0, the queue for 0 holds 1, then 0, and the search
  // stops.
  bool HasCycles() const {
    for (const auto& [k, producers] : producers_) {
      std::deque<int> queue(producers.begin(), producers.end());
      std::set<int> seen;
      while (!queue.empty()) {
        const int d = queue.front();
        queue.pop_front();
        if (d == k) {
          LOG(INFO) << "Found cycle between node " << k << " and " << d;
          return true;
        }
        // Ends the search on a loop that does not pass through k.
        if (!seen.insert(d).second) continue;
        const auto& next = producers_.at(d);
        queue.insert(queue.end(), next.begin(), next.end());
      }
    }
    return false;
  }

  std::vector<ir::InternalGraph> Run() && {
    for (const int root : roots_) VisitArgs(root);
    return std::move(result_);
  }

 private:
  // Appends subgraph `index` after its producers; an explicit stack, since
  // cut chains can be long. The cycle check has run, so this ends.
  void VisitArgs(int index) {
    struct Frame {
      int index;
      size_t next_producer = 0;
    };
    std::vector<Frame> stack;
    if (visited_.count(index) == 0) stack.push_back({index});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& producers = producers_.at(top.index);
      if (top.next_producer < producers.size()) {
        const int producer = producers[top.next_producer++];
        if (visited_.count(producer) == 0) stack.push_back({producer});
        continue;
      }
      visited_.insert(top.index);
      result_.push_back(subgraphs_.at(top.index));
      stack.pop_back();
    }
  }

  std::map<int, ir::InternalGraph> subgraphs_;
  std::map<int, std::vector<int>> producers_;
  std::vector<int> roots_;
  std::vector<ir::InternalGraph> result_;
  std::set<int> visited_;
  std::map<int, std::vector<std::string>> inputs_;
};

}  // namespace

ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph) {
  return NodesAt(graph.operators, SortTop(graph).Run());
}

ir::InternalGraph TopologicalSort(ir::InternalGraph&& graph) {
  // The positions are complete before NodesAt gets the nodes, because the sort looks nodes up
  // inside graph.operators.
  const std::vector<size_t> positions = SortTop(graph).Run();
  return NodesAt(graph.operators, positions);
}

std::vector<ir::InternalGraph> TopologicalSort(const std::vector<ir::InternalGraph>& subgraphs) {
  // Returned before any check, so a lone subgraph needs neither an output node nor a Var.
  if (subgraphs.size() < 2) return subgraphs;
  SubgraphSortTop sort(subgraphs);
  if (sort.HasCycles()) throw std::runtime_error("Found cycles while performing topological sort");
  return std::move(sort).Run();
}

}  // namespace ruvo::compile

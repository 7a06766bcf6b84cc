#include "virtual/graph/topo_sort.h"

#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "virtual/graph/output_node.h"
#include "virtual/relations.h"

namespace ruvo::compile {
namespace {

// Positions of the nodes the output node needs, each after what it reads.
class SortTop {
 public:
  explicit SortTop(const ir::InternalGraph& graph) : nodes_(graph.operators), rel_(graph.operators) {}

  std::vector<size_t> Run() && {
    // Every output node indexes under the same id, the last one winning.
    const ir::InternalOperator* output = rel_.ops.find(kGraphOutputs);
    if (output != nullptr && output->is<ir::OutputNode>()) VisitArgs(kGraphOutputs);
    return std::move(positions_);
  }

 private:
  struct Frame {
    const ir::InternalOperator* node;
    const std::vector<std::string>* inputs;
    size_t next_input = 0;
  };

  // Throws std::out_of_range when no node produces `id`.
  Frame FrameOf(const std::string& id) const {
    const std::vector<std::string>* inputs = &rel_.inputs.at(id);
    return {&rel_.ops.at(id), inputs};
  }

  // Appends the producer of `id` after everything it reads. Nodes stand for
  // their ids: an id has one node, the last with that id.
  void VisitArgs(const std::string& id) {
    std::vector<Frame> stack{FrameOf(id)};
    std::unordered_set<const ir::InternalOperator*> in_progress{stack.back().node};
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next_input < top.inputs->size()) {
        const std::string& input = (*top.inputs)[top.next_input++];
        const ir::InternalOperator* node = rel_.ops.find(input);
        if (node != nullptr && visited_.count(node) != 0) continue;
        if (node != nullptr && !in_progress.insert(node).second) {
          throw std::runtime_error("Found a cycle through " + input + " while sorting the graph");
        }
        stack.push_back(FrameOf(input));
        continue;
      }
      positions_.push_back(static_cast<size_t>(top.node - nodes_.data()));
      visited_.insert(top.node);
      in_progress.erase(top.node);
      stack.pop_back();
    }
  }

  const std::vector<ir::InternalOperator>& nodes_;
  const Relations rel_;
  std::vector<size_t> positions_;
  std::unordered_set<const ir::InternalOperator*> visited_;
};

// The nodes at `positions`, copied from a graph the caller keeps and moved
// out of one it hands over.
template <typename Nodes>
ir::InternalGraph NodesAt(Nodes& nodes, const std::vector<size_t>& positions) {
  // A node's move may throw, so a growing list would copy every node it
  // holds: passes that rebuild a graph reserve its size first.
  ir::InternalGraph sorted;
  sorted.operators.reserve(positions.size());
  for (const size_t p : positions) {
    if constexpr (std::is_const_v<Nodes>) {
      sorted.operators.push_back(nodes[p]);
    } else {
      sorted.operators.push_back(std::move(nodes[p]));
    }
  }
  return sorted;
}

class SubgraphSortTop {
 public:
  explicit SubgraphSortTop(const std::vector<ir::InternalGraph>& subgraphs) {
    for (size_t k = 0; k < subgraphs.size(); ++k) {
      const int index = static_cast<int>(k);
      subgraphs_[index] = subgraphs[k];
      producers_[index];
      for (const auto& node : subgraphs[k].operators) {
        if (node.is<ir::Var>()) inputs_[index].push_back(node.Visit(GetTensor{}).id);
      }
    }
    for (const auto& [k, graph] : subgraphs_) {
      const auto& outputs = RequireOutputNode(graph.operators).outputs;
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
  const std::vector<size_t> positions = SortTop(graph).Run();
  return NodesAt(graph.operators, positions);
}

std::vector<ir::InternalGraph> TopologicalSort(const std::vector<ir::InternalGraph>& subgraphs) {
  if (subgraphs.size() < 2) return subgraphs;
  SubgraphSortTop sort(subgraphs);
  if (sort.HasCycles()) throw std::runtime_error("Found cycles while performing topological sort");
  return std::move(sort).Run();
}

}  // namespace ruvo::compile

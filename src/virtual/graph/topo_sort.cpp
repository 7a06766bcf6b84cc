#include "virtual/graph/topo_sort.h"

#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "virtual/graph/output_node.h"
#include "virtual/relations.h"

namespace ruvo::compile {
namespace {

class SortTop {
 public:
  explicit SortTop(const ir::InternalGraph& graph) : rel_(graph) {
    // A node's move may throw, so a growing list would copy every node it
    // holds: passes that rebuild a graph reserve its size first.
    result_.operators.reserve(graph.operators.size());
  }

  ir::InternalGraph Run() && {
    // Every output node indexes under the same id, the last one winning.
    const ir::InternalOperator* output = rel_.ops.find(kGraphOutputs);
    if (output != nullptr && output->is<ir::OutputNode>()) VisitArgs(kGraphOutputs);
    return std::move(result_);
  }

 private:
  // Appends the producer of `id` after everything it reads.
  void VisitArgs(const std::string& id) {
    struct Frame {
      std::string id;
      size_t next_input = 0;
    };
    std::vector<Frame> stack{{id}};
    std::unordered_set<std::string> in_progress{id};
    while (!stack.empty()) {
      Frame& top = stack.back();
      const auto& inputs = rel_.inputs.at(top.id);
      if (top.next_input < inputs.size()) {
        const std::string input = inputs[top.next_input++];
        if (visited_.count(input) != 0) continue;
        if (!in_progress.insert(input).second) {
          throw std::runtime_error("Found a cycle through " + input + " while sorting the graph");
        }
        stack.push_back({input});
        continue;
      }
      result_.operators.push_back(rel_.ops.at(top.id));
      visited_.insert(top.id);
      in_progress.erase(top.id);
      stack.pop_back();
    }
  }

  const Relations rel_;
  ir::InternalGraph result_;
  std::unordered_set<std::string> visited_;
};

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

ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph) { return SortTop(graph).Run(); }

std::vector<ir::InternalGraph> TopologicalSort(const std::vector<ir::InternalGraph>& subgraphs) {
  if (subgraphs.size() < 2) return subgraphs;
  SubgraphSortTop sort(subgraphs);
  if (sort.HasCycles()) throw std::runtime_error("Found cycles while performing topological sort");
  return std::move(sort).Run();
}

}  // namespace ruvo::compile

#include "virtual/graph/topo_sort.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "virtual/relations.h"

namespace ruvo::compile {
namespace {

class SortTop {
 public:
  explicit SortTop(const ir::InternalGraph& graph) : rel_(graph) {}

  ir::InternalGraph Run() && {
    for (const auto& [id, node] : rel_.ops) {
      if (node.is<ir::OutputNode>()) {
        VisitArgs(id);
        break;
      }
    }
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
    std::set<std::string> in_progress{id};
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
  std::set<std::string> visited_;
};

}  // namespace

ir::InternalGraph TopologicalSort(const ir::InternalGraph& graph) { return SortTop(graph).Run(); }

}  // namespace ruvo::compile

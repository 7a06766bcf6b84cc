#pragma once
// A directed acyclic graph of values with annotations on nodes and edges.
// Nodes are addressed by index and never removed, so indices stay valid;
// edges are kept per source in ascending source order, which is the order
// every scan of them follows.

#include <map>
#include <vector>

namespace ruvo {

template <typename N, typename D>
class DagBase {
 public:
  struct DagNode {
    N value;
    D data;
  };
  struct DagEdge {
    int from = 0;
    int to = 0;
    D data;
  };

 protected:
  std::vector<DagNode> nodes_;
  std::map<int, std::vector<DagEdge>> edges_;
};

}  // namespace ruvo

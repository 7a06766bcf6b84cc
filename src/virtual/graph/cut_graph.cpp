#include "virtual/graph/cut_graph.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/relations.h"
#include "virtual/graph/cut_graph_legacy.h"
#include "virtual/graph/graph_cut_optimize.h"
#include "virtual/graph/output_node.h"
#include "virtual/graph/subgraph_io_areas.h"
#include "virtual/graph/topo_sort.h"
#include "virtual/names/user_names.h"
#include "virtual/tiling/tile_size.h"

namespace ruvo::compile {
namespace {

class Cutter {
 public:
  struct Region {
    std::set<std::string> inputs;
    std::set<std::string> outputs;
    std::set<std::string> nodes;
  };

  Cutter(const ir::InternalGraph& graph, const CCfg& options, const vyn::Arch& arch)
      : rel_(graph),
        max_tile_height_(std::min(static_cast<int>(options.max_tile_height), arch.max_tile_height)),
        max_tile_width_(std::min(static_cast<int>(options.max_tile_width), arch.max_tile_width)) {}

  // `fine` cuts after every operator the couplings allow.
  std::vector<ir::InternalGraph> Cut(bool fine = false) {
    const std::vector<std::string> order = WorkingOrder();
    std::vector<Region> regions = Regions(order, fine);
    for (auto& region : regions) AddBoundaries(region);
    // A model input the output reads needs a subgraph that forwards it, even
    // when other operators read it too: nothing else writes that output.
    for (const auto& id : order) {
      if (!Is<ir::Var>(id)) continue;
      const auto& readers = rel_.consumers.at(id);
      if (std::find(readers.begin(), readers.end(), kGraphOutputs) != readers.end()) {
        regions.push_back(Region{{id}, {id}, {}});
      }
    }
    return BuildSubgraphs(regions, order);
  }

 private:
  template <typename Op>
  bool Is(const std::string& id) const {
    return rel_.ops.at(id).is<Op>();
  }
  // Its result stays in accumulators, which only the act layers of the same
  // subgraph read.
  bool IsAccumulating(const std::string& id) const {
    return Is<ir::QuantizedConv2d>(id) || Is<ir::QuantizedTransConv2d>(id);
  }
  bool IsActRegular(const std::string& id) const { return Is<ir::ActRegular>(id); }
  bool IsActResidual(const std::string& id) const { return Is<ir::ActResidual>(id); }
  bool IsConstant(const std::string& id) const {
    return Is<ir::FloatVecConstant>(id) || Is<ir::Int32VecConstant>(id) || Is<ir::Int8VecConstant>(id);
  }
  bool IsPlaceholder(const std::string& id) const { return Is<ir::Var>(id) || Is<ir::OutputNode>(id); }

  bool FitsInOneTile(const std::string& id) const {
    const ir::Tensor& tensor = rel_.ops.at(id).Visit(GetTensor{});
    return tensor.shape.shape.at(2) <= max_tile_height_ && tensor.shape.shape.at(3) <= max_tile_width_;
  }

  // The producer of the operator's first input, if it is of kind Op.
  template <typename Op>
  bool FirstInputIs(const std::string& id, size_t position = 0) const {
    const auto& inputs = rel_.inputs.at(id);
    return inputs.size() > position && Is<Op>(inputs[position]);
  }

  // A convolution whose own input is a concatenation.
  bool IsConvAfterConcat(const std::string& id) const {
    return Is<ir::QuantizedConv2d>(id) && FirstInputIs<ir::Concatenate>(id);
  }

  static void MoveTo(std::vector<std::string>& order, const std::string& id, size_t& position) {
    const auto it = std::find(order.begin(), order.end(), id);
    if (static_cast<size_t>(it - order.begin()) < position) --position;
    order.erase(it);
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(position), id);
    ++position;
  }

  static size_t PositionOf(const std::vector<std::string>& order, const std::string& id) {
    return static_cast<size_t>(std::find(order.begin(), order.end(), id) - order.begin());
  }

  // Whether `node` reads `ancestor`, directly or through other nodes.
  bool DependsOn(const std::string& node, const std::string& ancestor) const {
    std::vector<std::string> stack{node};
    std::set<std::string> seen;
    while (!stack.empty()) {
      const std::string n = stack.back();
      stack.pop_back();
      if (n == ancestor) return true;
      if (!seen.insert(n).second) continue;
      for (const auto& input : rel_.inputs.at(n)) stack.push_back(input);
    }
    return false;
  }

  // Moves the nodes of `stack` at or after `position`, and what they read
  // from there on, to `position` in their order; returns how many moved.
  size_t MoveReadNodesTo(std::vector<std::string>& order, std::vector<std::string> stack, size_t position) const {
    std::set<std::string> moved;
    while (!stack.empty()) {
      const std::string n = stack.back();
      stack.pop_back();
      if (PositionOf(order, n) < position || !moved.insert(n).second) continue;
      for (const auto& input : rel_.inputs.at(n)) stack.push_back(input);
    }
    std::stable_partition(order.begin() + static_cast<std::ptrdiff_t>(position), order.end(),
                          [&](const std::string& n) { return moved.count(n) != 0; });
    return moved.size();
  }

  // The readers of a concatenation, and the activations of those that are
  // convolutions, are about to follow it at once: what else they read that
  // comes after it, and what that is computed from, moves before it.
  void HoistReadersInputs(std::vector<std::string>& order, const std::string& concat) const {
    std::vector<std::string> stack;
    const auto wait_for = [&](const std::string& reader) {
      for (const auto& input : rel_.inputs.at(reader)) {
        if (!DependsOn(input, concat)) stack.push_back(input);
      }
    };
    for (const auto& consumer : rel_.consumers.at(concat)) {
      if (consumer == kGraphOutputs) continue;
      wait_for(consumer);
      if (Is<ir::QuantizedConv2d>(consumer) && rel_.consumers.at(consumer).size() == 1) {
        wait_for(rel_.consumers.at(consumer)[0]);
      }
    }
    MoveReadNodesTo(order, std::move(stack), PositionOf(order, concat));
  }

  // What a concatenation's reader reads of another of its readers, through
  // its inputs other than `placed`, moves to `position` first.
  void PlaceInputsOf(std::vector<std::string>& order, const std::string& reader, const std::string& placed,
                     size_t& position) const {
    std::vector<std::string> stack;
    for (const auto& input : rel_.inputs.at(reader)) {
      if (input != placed) stack.push_back(input);
    }
    position += MoveReadNodesTo(order, std::move(stack), position);
  }

  // Each residual activation after the convolution feeding it, each
  // concatenation followed by its readers and their activations.
  std::vector<std::string> WorkingOrder() const {
    std::vector<std::string> order = rel_.order;
    for (const auto& id : rel_.order) {
      if (!Is<ir::ActResidual>(id)) continue;
      for (const auto& input : rel_.inputs.at(id)) {
        if (!IsAccumulating(input)) continue;
        // Not past another of its readers.
        const auto& readers = rel_.consumers.at(input);
        if (std::any_of(readers.begin(), readers.end(),
                        [&](const std::string& r) { return PositionOf(order, r) < PositionOf(order, id); })) {
          break;
        }
        order.erase(std::find(order.begin(), order.end(), input));
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(PositionOf(order, id)), input);
        break;
      }
    }
    for (const auto& id : rel_.order) {
      if (!Is<ir::Concatenate>(id)) continue;
      HoistReadersInputs(order, id);
      size_t position = PositionOf(order, id) + 1;
      for (const auto& consumer : rel_.consumers.at(id)) {
        const bool conv = Is<ir::QuantizedConv2d>(consumer);
        // The model decides this: refused, not fatal.
        RUVO_CHECK_INPUT(!conv || (rel_.consumers.at(consumer).size() == 1 &&
                                   (IsActRegular(rel_.consumers.at(consumer)[0]) ||
                                    IsActResidual(rel_.consumers.at(consumer)[0]))),
                         "conv after concat should have one and only one consumer, which is ActRegular or ActResidual");
        if (PositionOf(order, consumer) < position) continue;  // another reader's input
        PlaceInputsOf(order, conv ? rel_.consumers.at(consumer)[0] : consumer, conv ? consumer : id, position);
        MoveTo(order, consumer, position);
        if (conv) MoveTo(order, rel_.consumers.at(consumer)[0], position);
      }
    }
    return order;
  }

  // Whether a node of `open` has its accumulators read by a node not placed yet.
  bool HoldsAccumulators(const Region& open) const {
    return std::any_of(open.nodes.begin(), open.nodes.end(), [&](const std::string& n) {
      if (!IsAccumulating(n)) return false;
      const auto& readers = rel_.consumers.at(n);
      return std::any_of(readers.begin(), readers.end(), [&](const std::string& r) { return open.nodes.count(r) == 0; });
    });
  }

  bool KeepsRegionOpen(const std::string& n) const {
    if (IsAccumulating(n) || Is<ir::Concatenate>(n) || FirstInputIs<ir::Concatenate>(n)) return true;
    const auto& inputs = rel_.inputs.at(n);
    if (IsActRegular(n)) return !inputs.empty() && IsConvAfterConcat(inputs[0]);
    if (IsActResidual(n)) {
      return (inputs.size() > 0 && IsConvAfterConcat(inputs[0])) || (inputs.size() > 1 && IsConvAfterConcat(inputs[1]));
    }
    return false;
  }

  bool ClosesRegion(const std::string& n) const {
    const auto& consumers = rel_.consumers.at(n);
    if (consumers.size() == 1 && consumers[0] == kGraphOutputs) return true;
    if (!FitsInOneTile(n)) return true;
    const bool blocked = std::any_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
      return Is<ir::Concatenate>(c) || (!IsConstant(c) && !Is<ir::OutputNode>(c) && !FitsInOneTile(c));
    });
    for (std::string input : rel_.inputs.at(n)) {
      // An activation is judged by what its convolution reads.
      if (IsActRegular(n) && Is<ir::QuantizedConv2d>(input)) input = rel_.inputs.at(input).at(0);
      if (!IsConstant(input) && !FitsInOneTile(input)) return true;
    }
    return blocked;
  }

  std::vector<Region> Regions(const std::vector<std::string>& order, bool fine) const {
    std::vector<Region> regions;
    Region open;
    for (const auto& n : order) {
      if (IsConstant(n) || IsPlaceholder(n)) continue;
      open.nodes.insert(n);
      if (KeepsRegionOpen(n) || HoldsAccumulators(open) || (!fine && !ClosesRegion(n))) continue;
      regions.push_back(std::move(open));
      open = Region{};
    }
    if (!open.nodes.empty()) regions.push_back(std::move(open));
    return regions;
  }

  void AddBoundaries(Region& region) const {
    for (const auto& n : region.nodes) {
      for (const auto& input : rel_.inputs.at(n)) {
        if (!IsConstant(input) && region.nodes.count(input) == 0) region.inputs.insert(input);
      }
      const auto& consumers = rel_.consumers.at(n);
      if (std::any_of(consumers.begin(), consumers.end(), [&](const std::string& c) {
            return region.nodes.count(c) == 0 || c == kGraphOutputs;
          })) {
        region.outputs.insert(n);
      }
    }
  }

  // Nodes in working order: a crossing tensor becomes a Var with its own id,
  // each constant stands once before its first reader, outputs in id order.
  std::vector<ir::InternalGraph> BuildSubgraphs(const std::vector<Region>& regions,
                                                const std::vector<std::string>& order) const {
    std::vector<ir::InternalGraph> subgraphs;
    for (const auto& region : regions) {
      ir::InternalGraph g;
      std::set<std::string> placed;
      for (const auto& p : order) {
        const ir::InternalOperator& op = rel_.ops.at(p);
        if (region.inputs.count(p) != 0) {
          g.operators.push_back(op.is<ir::Var>() ? op : ir::InternalOperator{ir::Var{op.Visit(GetTensor{})}});
        } else if (region.nodes.count(p) != 0) {
          for (const auto& t : rel_.inputs.at(p)) {
            if (IsConstant(t) && placed.insert(t).second) g.operators.push_back(rel_.ops.at(t));
          }
          g.operators.push_back(op);
          placed.insert(p);
        }
      }
      ir::OutputNode out;
      for (const auto& id : region.outputs) out.outputs.push_back(rel_.ops.at(id).Visit(GetTensor{}));
      g.operators.emplace_back(std::move(out));
      subgraphs.push_back(std::move(g));
    }
    return subgraphs;
  }

  const Relations rel_;
  const int32_t max_tile_height_;
  const int32_t max_tile_width_;
};

bool Tileable(const ir::InternalGraph& subgraph, const vyn::Arch& arch, const CCfg& options) {
  return IsEmptySubgraph(subgraph) || GetTileSize(Relations(subgraph), arch, options).has_value();
}

}  // namespace

std::vector<ir::InternalGraph> SplitUntileable(const std::vector<ir::InternalGraph>& subgraphs,
                                               const vyn::Arch& arch, const CCfg& options) {
  std::vector<ir::InternalGraph> result;
  // The legacy cutter's subgraphs may share nodes: cut apart, two of them
  // can give the same piece, which is computed, and numbered, once.
  const auto known = [&](const ir::InternalGraph& piece) {
    return std::any_of(result.begin(), result.end(),
                       [&](const ir::InternalGraph& g) { return CompareSubgraphs(g, piece); });
  };
  bool split = false;
  for (const auto& subgraph : subgraphs) {
    if (known(subgraph)) continue;
    if (Tileable(subgraph, arch, options)) {
      result.push_back(subgraph);
      continue;
    }
    split = true;
    for (auto& piece : Cutter(subgraph, options, arch).Cut(true)) {
      if (known(piece)) continue;
      if (!Tileable(piece, arch, options)) {
        // The host's layers, each once, though passes split them into several nodes.
        std::vector<std::string> names;
        for (const auto& op : piece.operators) {
          if (op.is<ir::Var>() || op.is<ir::OutputNode>() || op.is<ir::FloatVecConstant>() ||
              op.is<ir::Int32VecConstant>() || op.is<ir::Int8VecConstant>()) {
            continue;
          }
          const std::string name = UserName(op.Visit(GetTensor{}).id);
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        std::string ids;
        for (const auto& name : names) ids += (ids.empty() ? "" : ", ") + name;
        const std::string breach = TileLimitBreach(Relations(piece), arch, options);
        throw std::invalid_argument("Cannot satisfy tile constraints for " + ids + (breach.empty() ? "" : ": " + breach));
      }
      result.push_back(std::move(piece));
    }
  }
  return split ? TopologicalSort(result) : result;
}

std::vector<ir::InternalGraph> SubgraphCutting(const ir::InternalGraph& graph, const std::string& /*name*/,
                                               const vyn::Arch& arch, const CCfg& options,
                                               const SubgraphCompiler& compiler) {
  if (options.use_legacy_sg_cutting) {
    return SplitUntileable(PassCutGraphLegacy(graph, arch, options), arch, options);
  }
  std::vector<std::string> output_names;
  for (const auto& t : RequireOutputNode(graph.operators).outputs) output_names.push_back(t.id);
  const std::string merge_list = options.manual_sg_merge_map;
  return PassOptimiseSubgraphCutting(SplitUntileable(PassCutGraph(graph, arch, options), arch, options),
                                     output_names, compiler, merge_list);
}

std::vector<ir::InternalGraph> PassCutGraph(const ir::InternalGraph& graph, const vyn::Arch& arch,
                                            const CCfg& options) {
  RequireOutputNode(graph.operators);
  if (IsEmptySubgraph(graph)) return {graph};
  return TopologicalSort(Cutter(graph, options, arch).Cut());
}

}  // namespace ruvo::compile

#pragma once
// Producer/consumer index of one internal graph, built once: a pass that
// changes the graph builds a new index. Only a graph that grows at its end,
// node by node, extends its index instead. The tables are hashed, since every
// pass builds one over the whole graph; whoever walks one in order sorts its
// keys (`SortedOpIds`), so no hash order reaches a result. The index refers
// to the graph's nodes instead of copying them: the graph it is built over
// must outlive it unchanged, unless it is handed over as a temporary.

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "ir/graph.h"

namespace ruvo::compile {

// Op id of the graph's output node.
inline constexpr const char* kGraphOutputs = "GraphOutputs";

// Each op id's node, the last of the graph's nodes with that id.
class OpIndex {
 public:
  // Throws std::out_of_range when no node has `id`.
  const ir::InternalOperator& at(const std::string& id) const { return *nodes_.at(id); }
  // Null when no node has `id`.
  const ir::InternalOperator* find(const std::string& id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
  }
  size_t count(const std::string& id) const { return nodes_.count(id); }
  size_t size() const { return nodes_.size(); }

 private:
  friend class Relations;
  std::unordered_map<std::string, const ir::InternalOperator*> nodes_;
};

class Relations {
 public:
  // Throws std::runtime_error on an empty node.
  explicit Relations(const ir::InternalGraph& graph);
  explicit Relations(const std::vector<ir::InternalOperator>& nodes);
  explicit Relations(std::vector<ir::InternalOperator>&&) = delete;
  // Keeps the graph for as long as the index or a copy of it lives.
  explicit Relations(ir::InternalGraph&& graph);
  Relations() = default;

  // Indexes `node` as if the index were rebuilt over the graph with `node`
  // appended; `node` must outlive the index. Throws std::runtime_error on an
  // empty node, after which the index must be rebuilt.
  void Append(const ir::InternalOperator& node);

  std::unordered_map<std::string, std::vector<std::string>> consumers;
  std::unordered_map<std::string, std::vector<std::string>> inputs;
  OpIndex ops;
  std::vector<std::string> order;
  std::unordered_map<std::string, std::map<std::string, std::string>> roles;
  std::unordered_set<std::string> qtz_attr_ids;
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>> qtz_attrs;

  // The ids of `ops`, each once, in ascending order.
  std::vector<std::string> SortedOpIds() const;

  void RegisterCore(const std::string& op, const std::string& tensor);
  void Register(const std::string& op, const std::string& tensor, const std::string& role);
  void RegisterQtzAttr(const std::string& tensor, const std::string& scale,
                       const std::string& zero_point);

  // Registers one node's inputs, roles and quantisation attributes.
  void operator()(const nop::EmptyVariant&);
  void operator()(const ir::Var&) {}
  void operator()(const ir::FloatVecConstant&) {}
  void operator()(const ir::Int32VecConstant&) {}
  void operator()(const ir::Int8VecConstant&) {}
  void operator()(const ir::ReLU& op);
  void operator()(const ir::AddOp& op);
  void operator()(const ir::Quantize& op);
  void operator()(const ir::Dequantize& op);
  void operator()(const ir::Conv2d& op);
  void operator()(const ir::TransConv2d& op);
  void operator()(const ir::Clip& op);
  void operator()(const ir::QuantizedConv2d& op);
  void operator()(const ir::QuantizedTransConv2d& op);
  void operator()(const ir::QuantizedAdd& op);
  void operator()(const ir::QuantizedMul& op);
  void operator()(const ir::Requantize& op);
  void operator()(const ir::BiasAdd& op);
  void operator()(const ir::Cast& op);
  void operator()(const ir::Pad& op);
  void operator()(const ir::ActRegular& op);
  void operator()(const ir::ActResidual& op);
  void operator()(const ir::Upsampling& op);
  void operator()(const ir::OutputNode& op);
  void operator()(const ir::MaxPool2d& op);
  void operator()(const ir::LeakyReLU& op);
  void operator()(const ir::HSwish& op);
  void operator()(const ir::SiLU& op);
  void operator()(const ir::Fc& op);
  void operator()(const ir::AvgPooling2d& op);
  void operator()(const ir::Mean& op);
  void operator()(const ir::Concatenate& op);
  void operator()(const ir::UpsamplingFp& op);
  void operator()(const ir::MinMaxObserver& op);
  void operator()(const ir::MovingAvgObserver& op);
  void operator()(const ir::HistogramObserver& op);
  void operator()(const ir::LeakyReLUFp& op);
  void operator()(const ir::SiLUFp& op);
  void operator()(const ir::HSwishFp& op);
  void operator()(const ir::HardTanh& op);

  // Op ids reading the node's output; empty for the output node.
  // Throws std::runtime_error on an empty node, std::out_of_range when unknown.
  std::vector<std::string> ConsumersOf(const ir::InternalOperator& node) const;

 private:
  void RegisterProducer(const ir::InternalOperator& node);
  void RegisterAttr(const std::string& op, const ir::Tensor& tensor);
  void RegisterUnary(const std::string& op, const ir::Tensor& input);
  template <typename QConv>
  void RegisterQuantizedConv(const QConv& op);
  template <typename QBinary>
  void RegisterQuantizedBinary(const QBinary& op);
  template <typename Act>
  void RegisterQuantizedUnary(const Act& op);

  std::shared_ptr<const ir::InternalGraph> owned_;
};

// Visitor returning a node's output tensor, which lives as long as the node;
// the output node gives an empty tensor named "GraphOutputs". Throws
// std::runtime_error on an empty node.
struct GetTensor {
  const ir::Tensor& operator()(const nop::EmptyVariant&) const {
    throw std::runtime_error("Called operator() on an Empty Variant.");
  }
  const ir::Tensor& operator()(const ir::OutputNode&) const {
    static const ir::Tensor outputs{{}, {}, kGraphOutputs};
    return outputs;
  }
  template <typename Op>
  const ir::Tensor& operator()(const Op& op) const {
    return op.output;
  }
};

// The first value of the constant producing `t` (a scalar scale or zero point).
// Throws std::invalid_argument when the producer is another kind or the
// constant is empty, std::out_of_range when no node produces `t`.
template <typename MT>
auto GetConstantValue(const Relations& rel, const ir::Tensor& t) {
  if (!rel.ops.at(t.id).is<MT>()) {
    throw std::invalid_argument("Check failed: rel.ops.at(t.id).is<MT>() Tensor " + t.id +
                                " is not produced by a constant of the expected kind");
  }
  const auto& data = rel.ops.at(t.id).get<MT>()->data;
  if (data.empty()) throw std::invalid_argument("Constant tensor has no values: " + t.id);
  return data[0];
}

}  // namespace ruvo::compile

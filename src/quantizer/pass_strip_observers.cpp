/*
 * Copies the function of a module into a new module without its observer nodes and rewires what
 * read them. A first walk over the graph gathers a map from observer output id to observer input
 * id. A second walk passes each node to a visitor, which takes it by value, renames its inputs
 * through that map and appends the copy, so the source graph stays untouched and the surviving
 * nodes keep their order. Observer nodes match overloads that append nothing, and node kinds
 * without an overload of their own end in a refusal.
 */
#include "quantizer/pass_strip_observers.h"

#include <map>
#include <string>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "quantizer/quantizer_utils.h"

namespace ruvo::quantizer {
namespace {

class StripObserversVisitor {
 public:
  StripObserversVisitor(std::vector<ir::InternalOperator>& out,
                        const std::map<std::string, std::string>& observed_by_output)
      : out_(out), observed_by_output_(observed_by_output) {}

  // Reads the observer's input where the consumer read its output. Only ids
  // that an observer wrote are changed: a model tensor whose own id happens
  // to end in the observer suffix keeps it.
  void RedirectInput(ir::Tensor& tensor) const {
    const auto it = observed_by_output_.find(tensor.id);
    if (it != observed_by_output_.end()) tensor.id = it->second;
  }

  void operator()(ir::Var op) { Append(op); }
  void operator()(ir::FloatVecConstant op) { Append(op); }
  void operator()(ir::BiasAdd op) { Append(op); }
  void operator()(ir::ReLU op) { RedirectSingle(op); }
  void operator()(ir::MaxPool2d op) { RedirectSingle(op); }
  void operator()(ir::AvgPooling2d op) { RedirectSingle(op); }
  void operator()(ir::UpsamplingFp op) { RedirectSingle(op); }
  void operator()(ir::LeakyReLUFp op) { RedirectSingle(op); }
  void operator()(ir::SiLUFp op) { RedirectSingle(op); }
  void operator()(ir::HSwishFp op) { RedirectSingle(op); }
  void operator()(ir::HardTanh op) { RedirectSingle(op); }
  // Each operand is looked up separately, since one may come from an observer while the other does
  // not.
  void operator()(ir::AddOp op) {
    RedirectInput(op.lhs);
    RedirectInput(op.rhs);
    Append(op);
  }
  void operator()(ir::Conv2d op) { RedirectConv(op); }
  void operator()(ir::TransConv2d op) { RedirectConv(op); }
  // The tensors listed here are values the node reads, so they are renamed like the inputs of
  // other operators.
  void operator()(ir::OutputNode op) {
    for (auto& t : op.outputs) RedirectInput(t);
    Append(op);
  }
  void operator()(ir::Concatenate op) {
    for (auto& t : op.inputs) RedirectInput(t);
    Append(op);
  }
  // These exact overloads win over the template below; without them an observer would be refused
  // instead of dropped.
  void operator()(const ir::MinMaxObserver&) {}
  void operator()(const ir::MovingAvgObserver&) {}
  void operator()(const ir::HistogramObserver&) {}

  // Quantized and accelerator kinds, and the empty node: a calibration graph
  // holds none of them.
  template <typename Op>
  void operator()(const Op&) {
    RUVO_REFUSE("Observer stripping for node " << RecordTypeName<Op>() << " not supported");
  }

 private:
  template <typename Op>
  void Append(const Op& op) {
    out_.emplace_back(op);
  }
  template <typename Op>
  void RedirectSingle(Op op) {
    RedirectInput(op.input);
    Append(op);
  }
  // Weights can pass through an observer of their own, so they need the same lookup as the feature
  // map input.
  template <typename Conv>
  void RedirectConv(Conv op) {
    RedirectInput(op.input);
    RedirectInput(op.weights);
    Append(op);
  }

  // Both members are references: the vector and the map must outlive the visitor, and a copied
  // visitor still appends to the same graph.
  std::vector<ir::InternalOperator>& out_;
  const std::map<std::string, std::string>& observed_by_output_;
};

// Observer output id to observer input id.
std::map<std::string, std::string> ObservedByOutput(const ir::InternalGraph& graph) {
  std::map<std::string, std::string> result;
  for (const auto& node : graph.operators) {
    node.Visit([&result](const auto& op) {
      using Op = std::decay_t<decltype(op)>;
      // The test runs at compile time, so node kinds without an input or output member still
      // compile in this generic lambda.
      if constexpr (std::is_base_of_v<ir::QuantizerObserver, Op>) {
        result.emplace(op.output.id, op.input.id);
      }
    });
  }
  return result;
}

}  // namespace

ir::InternalModule PassStripObservers(const ir::InternalModule& mod) {
  const auto [name, graph] = GetFunc(mod);
  // The map is complete before the first node is copied, so a rename does not depend on where the
  // observer stands in the list.
  const auto observed_by_output = ObservedByOutput(graph);
  ir::InternalModule result;
  ir::InternalGraph& out = result.AddFunction(name);
  StripObserversVisitor visitor(out.operators, observed_by_output);
  for (const auto& node : graph.operators) node.Visit(visitor);
  return result;
}

}  // namespace ruvo::quantizer

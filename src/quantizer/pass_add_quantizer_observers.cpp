#include "quantizer/pass_add_quantizer_observers.h"

#include <set>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/relations.h"
#include "quantizer/quantizer_utils.h"

namespace ruvo::quantizer {
namespace {

class ObserverInserterBase {
 public:
  ObserverInserterBase(ir::DataType dtype, ir::QuantizerObserverTarget target,
                       ir::QuantizationScheme scheme)
      : dtype(dtype), target(target), scheme(scheme) {}
  virtual ~ObserverInserterBase() = default;

  // Appends the suffix to `tensor`'s id and returns the observer node that
  // reads the tensor under its old id and writes it under the new one.
  virtual ir::InternalOperator SetupObserver(ir::Tensor& tensor) const = 0;

  ir::DataType dtype;
  ir::QuantizerObserverTarget target;
  ir::QuantizationScheme scheme;

 protected:
  ir::QuantizerObserver Splice(ir::Tensor& tensor, ir::QuantizationMode mode) const {
    const ir::Tensor observed = tensor;
    tensor.id += kObservedSuffix;
    return ir::QuantizerObserver{observed, target, mode, scheme, dtype, tensor};
  }
};

class MinMaxObserverInserter : public ObserverInserterBase {
 public:
  using ObserverInserterBase::ObserverInserterBase;
  ir::InternalOperator SetupObserver(ir::Tensor& tensor) const override {
    return ir::InternalOperator{ir::MinMaxObserver{Splice(tensor, ir::QuantizationMode::PER_CHANNEL)}};
  }
};

class HistObserverInserter : public ObserverInserterBase {
 public:
  HistObserverInserter(ir::DataType dtype, ir::QuantizerObserverTarget target,
                       ir::QuantizationScheme scheme, bool reduce_range)
      : ObserverInserterBase(dtype, target, scheme), reduce_range(reduce_range) {}
  ir::InternalOperator SetupObserver(ir::Tensor& tensor) const override {
    return ir::InternalOperator{
        ir::HistogramObserver{{Splice(tensor, ir::QuantizationMode::PER_TENSOR)}, reduce_range}};
  }

  bool reduce_range;
};

const HistObserverInserter kActivationHistogram{ir::DataType::UInt8,
                                                ir::QuantizerObserverTarget::ACTIVATIONS,
                                                ir::QuantizationScheme::AFFINE, true};
const MinMaxObserverInserter kWeightMinMax{ir::DataType::Int8, ir::QuantizerObserverTarget::WEIGHTS,
                                           ir::QuantizationScheme::SYMMETRIC};
const HistObserverInserter kSignedInputHistogram{ir::DataType::Int8,
                                                 ir::QuantizerObserverTarget::ACTIVATIONS,
                                                 ir::QuantizationScheme::SYMMETRIC, false};

class ObserverInserterVisitor {
 public:
  ObserverInserterVisitor(const compile::Relations& rel, std::vector<ir::InternalOperator>& out)
      : rel_(rel), out_(out) {}

  // Makes `tensor` (a consumer's input) read an observed copy of its value.
  void InsertObserver(ir::Tensor& tensor, const ObserverInserterBase& inserter) {
    const auto& producer = rel_.ops.at(tensor.id);
    // A pooled or upsampled tensor keeps its input's domain, so it needs no
    // observer: the integer kernels move bytes without rescaling them.
    if (producer.is<ir::MaxPool2d>() || producer.is<ir::AvgPooling2d>() || producer.is<ir::UpsamplingFp>()) return;
    if (observed_.insert(tensor.id).second) {
      out_.push_back(inserter.SetupObserver(tensor));
    } else {
      tensor.id += kObservedSuffix;
    }
  }

  // A transposed convolution reads a signed map with zero point 0. A map
  // only transposed convolutions read is measured so when the act unit writes
  // it; any other reader (the model's inputs and outputs are unsigned bytes)
  // and a layer that keeps its inputs' bytes want the unsigned domain, which
  // the rewrite converts for the transposed convolutions.
  void InsertActivationObserver(ir::Tensor& tensor) {
    const bool is_signed = WrittenByActUnit(tensor.id) && OnlyTransposedConvsRead(tensor.id);
    InsertObserver(tensor, is_signed ? kSignedInputHistogram : kActivationHistogram);
  }

  // Behind a convolution an activation reads the accumulator, whose domain
  // follows from the convolution's; behind any other layer it reads a map
  // whose domain must be measured. `shares_add_domain`: an add in front
  // takes the activation's own domain.
  template <typename Op>
  void ObserveActivationInput(Op op, bool shares_add_domain) {
    const ir::InternalOperator& producer = rel_.ops.at(op.input.id);
    const bool accumulator = producer.is<ir::Conv2d>() || producer.is<ir::TransConv2d>() || producer.is<ir::BiasAdd>();
    if (!accumulator && !(shares_add_domain && producer.is<ir::AddOp>())) InsertActivationObserver(op.input);
    Append(op);
  }

  void operator()(const nop::EmptyVariant&) { RUVO_REFUSE("Received empty variant"); }

  // Inputs that are never observed.
  void operator()(ir::Var op) { Append(op); }
  void operator()(ir::FloatVecConstant op) { Append(op); }
  void operator()(ir::BiasAdd op) { Append(op); }

  void operator()(ir::ReLU op) { ObserveActivationInput(op, true); }
  void operator()(ir::LeakyReLUFp op) { ObserveActivationInput(op, false); }
  void operator()(ir::HardTanh op) { ObserveActivationInput(op, false); }

  void operator()(ir::AddOp op) {
    InsertActivationObserver(op.lhs);
    InsertActivationObserver(op.rhs);
    Append(op);
  }
  void operator()(ir::Conv2d op) {
    InsertActivationObserver(op.input);
    InsertObserver(op.weights, kWeightMinMax);
    Append(op);
  }
  void operator()(ir::TransConv2d op) {
    InsertActivationObserver(op.input);
    InsertObserver(op.weights, kWeightMinMax);
    Append(op);
  }
  void operator()(ir::OutputNode op) {
    for (auto& t : op.outputs) InsertActivationObserver(t);
    Append(op);
  }
  void operator()(ir::Concatenate op) {
    for (auto& t : op.inputs) InsertActivationObserver(t);
    Append(op);
  }
  void operator()(ir::MaxPool2d op) { ObserveInput(op); }
  void operator()(ir::AvgPooling2d op) { ObserveInput(op); }
  void operator()(ir::UpsamplingFp op) { ObserveInput(op); }
  void operator()(ir::SiLUFp op) { ObserveInput(op); }
  void operator()(ir::HSwishFp op) { ObserveInput(op); }

  // Every other kind is already quantized, an accelerator layer or an
  // observer: the pass expects a float module that has not been observed.
  template <typename Op>
  void operator()(const Op& op) {
    RUVO_REFUSE("Unsupported node: " << RecordTypeName<Op>() << " (node "
                                     << compile::GetTensor{}(op).id << ")");
  }

 private:
  template <typename Op>
  void Append(const Op& op) {
    out_.emplace_back(op);
  }
  template <typename Op>
  void ObserveInput(Op op) {
    InsertActivationObserver(op.input);
    Append(op);
  }

  // A convolution's result and an activation write through the act unit's
  // conversion, in any byte type. An upsampling, a concatenation and an add
  // (with the ReLU that shares its domain) write the type they read.
  bool WrittenByActUnit(const std::string& id) const {
    const ir::InternalOperator& producer = rel_.ops.at(id);
    if (const auto* relu = producer.get<ir::ReLU>()) return !rel_.ops.at(relu->input.id).is<ir::AddOp>();
    return producer.is<ir::Conv2d>() || producer.is<ir::TransConv2d>() || producer.is<ir::BiasAdd>() ||
           producer.is<ir::LeakyReLUFp>() || producer.is<ir::HardTanh>() || producer.is<ir::SiLUFp>() ||
           producer.is<ir::HSwishFp>();
  }

  bool OnlyTransposedConvsRead(const std::string& id) const {
    for (const auto& consumer : rel_.consumers.at(id)) {
      const auto* conv = rel_.ops.at(consumer).get<ir::TransConv2d>();
      if (conv == nullptr || conv->input.id != id) return false;
    }
    return true;
  }

  const compile::Relations& rel_;
  std::vector<ir::InternalOperator>& out_;
  std::set<std::string> observed_;
};

}  // namespace

ir::InternalModule PassAddQuantizerObservers(const ir::InternalModule& mod) {
  const auto [name, graph] = GetFunc(mod);
  for (const auto& node : graph.operators) {
    if (node.empty()) RUVO_REFUSE("Received empty variant");
  }
  const compile::Relations rel(graph);
  ir::InternalModule result;
  ir::InternalGraph& out = result.AddFunction(name);
  ObserverInserterVisitor visitor(rel, out.operators);
  for (const auto& node : graph.operators) node.Visit(visitor);
  return result;
}

}  // namespace ruvo::quantizer

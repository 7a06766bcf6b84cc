#include "virtual/passes/pass_pad_io_channels.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "ir/relations.h"
#include "virtual/params/pad_weights.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

// One kernel per output channel over one input channel each. A single-channel
// layer runs as the depthwise one it equals. A transposed one never does, as
// the depthwise unit has no scatter form: its groups go to the convolution
// unit, each in its place inside a lane block.
template <typename Conv>
bool RunsDepthwise(const Conv& c) {
  if constexpr (std::is_same_v<Conv, ir::QuantizedTransConv2d>) return false;
  return c.groups == c.outputChannels && c.weights.shape.shape.at(1) == 1;
}

using ShapeTable = std::map<std::string, ir::Shape>;

// a + b as a channel count; the sum of padded counts may not leave 32 bits.
int32_t AddChannels(int32_t a, int32_t b) {
  const int64_t sum = int64_t{a} + b;
  if (sum > std::numeric_limits<int32_t>::max()) throw std::invalid_argument("Channel count exceeds 32 bits");
  return static_cast<int32_t>(sum);
}

void PadAxis(ir::Shape& shape, size_t axis, int32_t m) {
  if (shape.rank == 0) throw std::logic_error("Unexpected rank zero tensor");
  std::vector<int32_t> dims = shape.shape;
  dims.at(axis) = PadTo(dims.at(axis), m);
  shape = ShapeOf(dims);
}

// A scalar scale becomes one value per lane; its constant is widened after
// the walk, when every node that names it has been seen.
void WidenScale(ir::Tensor& scale, int32_t channels, std::vector<std::string>& widened) {
  if (scale.shape.rank == 0) {
    scale.shape = ShapeOf({channels});
    widened.push_back(scale.id);
  }
  PadAxis(scale.shape, 0, channels);
}

class PadIoChannelsVisitor {
 public:
  PadIoChannelsVisitor(int32_t channels, const Relations& rel, const ShapeTable& shapes)
      : channels_(channels), rel_(rel), shapes_(shapes) {}

  const std::vector<std::string>& widened() const { return widened_; }

  ir::InternalOperator operator()(const nop::EmptyVariant&) const {
    throw std::runtime_error("Called operator() on an Empty Variant.");
  }

  // A model input with fewer channels than lanes is read as it is.
  ir::InternalOperator operator()(ir::Var op) const {
    if (op.output.shape.rank == 4 && op.output.shape.shape.at(1) >= channels_) Channels(op.output);
    return ir::InternalOperator{op};
  }

  ir::InternalOperator operator()(const ir::FloatVecConstant& op) const { return PadVector(op); }
  ir::InternalOperator operator()(const ir::Int32VecConstant& op) const { return PadVector(op); }
  ir::InternalOperator operator()(const ir::Int8VecConstant& op) const;
  ir::InternalOperator operator()(const ir::QuantizedConv2d& op) { return ProcessConv(op); }
  ir::InternalOperator operator()(const ir::QuantizedTransConv2d& op) { return ProcessConv(op); }

  ir::InternalOperator operator()(ir::BiasAdd op) const {
    Channels(op.data);
    Channels(op.output);
    PadAxis(op.bias.shape, 0, channels_);
    return ir::InternalOperator{op};
  }

  ir::InternalOperator operator()(ir::MaxPool2d op) const { return PadInputOutput(op); }
  ir::InternalOperator operator()(ir::Upsampling op) const { return PadInputOutput(op); }

  // Each input is padded on its own, so the output holds their padded sum.
  ir::InternalOperator operator()(ir::Concatenate op) const {
    int32_t total = 0;
    for (auto& input : op.inputs) {
      Channels(input);
      total = AddChannels(total, input.shape.shape.at(1));
    }
    PadAxis(op.output.shape, 1, total);
    return ir::InternalOperator{op};
  }

  ir::InternalOperator operator()(ir::ActRegular op) {
    Channels(op.input);
    Channels(op.output);
    PadAxis(op.bias.shape, 0, channels_);
    WidenScale(op.input_scale, channels_, widened_);
    return ir::InternalOperator{op};
  }

  ir::InternalOperator operator()(ir::ActResidual op) const {
    Channels(op.input0);
    Channels(op.input1);
    Channels(op.output);
    PadAxis(op.bias0.shape, 0, channels_);
    PadAxis(op.input0_scale.shape, 0, channels_);
    return ir::InternalOperator{op};
  }

  ir::InternalOperator operator()(ir::OutputNode op) const {
    for (auto& output : op.outputs) Channels(output);
    return ir::InternalOperator{op};
  }

  // The remaining kinds carry no channel-sized tensor the accelerator lays out.
  template <typename Op>
  ir::InternalOperator operator()(const Op& op) const {
    return ir::InternalOperator{op};
  }

 private:
  void Channels(ir::Tensor& t) const { PadAxis(t.shape, 1, channels_); }

  // The concatenation a convolution input holds, also through the Pad that
  // is folded into the convolution later: its parts decide the layout.
  const ir::Concatenate* ConcatenationRead(const ir::Tensor& input) const {
    const ir::InternalOperator* producer = &rel_.ops.at(input.id);
    std::vector<std::string> seen;
    while (const auto* pad = producer->get<ir::Pad>()) {
      if (std::find(seen.begin(), seen.end(), pad->input.id) != seen.end()) return nullptr;  // a cycle of Pads
      seen.push_back(pad->input.id);
      producer = &rel_.ops.at(pad->input.id);
    }
    return producer->get<ir::Concatenate>();
  }

  template <typename Op>
  ir::InternalOperator PadInputOutput(Op op) const {
    Channels(op.input);
    Channels(op.output);
    return ir::InternalOperator{op};
  }

  // A scale of one value is a per-tensor scale: it stands for every lane,
  // which the act unit reads one by one.
  template <typename Constant>
  ir::InternalOperator PadVector(Constant op) const {
    if (op.output.shape.rank == 1) {
      PadAxis(op.output.shape, 0, channels_);
      constexpr bool scale = std::is_same_v<Constant, ir::FloatVecConstant>;
      const auto fill = scale && op.data.size() == 1 ? op.data[0] : 0;
      op.data.resize(static_cast<size_t>(op.output.shape.size), fill);
    }
    return ir::InternalOperator{op};
  }

  // The padded input channels of a convolution: a concatenated input keeps
  // each part lane-aligned, as the Concatenate rule lays it out.
  int32_t PaddedInputChannels(const ir::Tensor& input) const {
    if (const auto* concat = ConcatenationRead(input)) {
      int32_t total = 0;
      for (const auto& part : concat->inputs) {
        total = AddChannels(total, PadTo(shapes_.at(part.id).shape.at(1), channels_));
      }
      return total;
    }
    return PadTo(input.shape.shape.at(1), channels_);
  }

  template <typename Conv>
  ir::InternalOperator ProcessConv(Conv op) {
    const int32_t padded_input = PaddedInputChannels(op.input);
    const int32_t input_channels = op.input.shape.shape.at(1);
    const bool depthwise = op.groups < 1 || RunsDepthwise(op);
    if (depthwise) {
      op.groups = PadTo(op.groups, channels_);
    } else {
      if (op.groups == 1) {
        PadAxis(op.weights.shape, 1, padded_input);
      } else {
        const bool wide = op.outputChannels < input_channels;
        PadAxis(op.weights.shape, 1, wide ? PadTo(input_channels, channels_) : channels_);
      }
      WidenScale(op.weight_scale, channels_, widened_);
    }
    PadAxis(op.input.shape, 1, padded_input);
    Channels(op.output);
    PadAxis(op.weights.shape, 0, channels_);
    op.outputChannels = op.weights.shape.shape.at(0);
    return ir::InternalOperator{op};
  }

  template <typename Conv>
  ir::InternalOperator PadConvWeights(const ir::Int8VecConstant& op, const Conv& conv) const;

  int32_t channels_;
  const Relations& rel_;
  const ShapeTable& shapes_;
  std::vector<std::string> widened_;
};

template <typename Conv>
ir::InternalOperator PadIoChannelsVisitor::PadConvWeights(const ir::Int8VecConstant& op, const Conv& conv) const {
  WeightPadding p;
  p.dims = op.output.shape.shape;
  p.channels = channels_;
  p.groups = conv.groups;
  p.grouped = conv.groups > 1;
  p.depthwise = RunsDepthwise(conv);
  p.input_channels = conv.input.shape.shape.at(1);
  p.segments = {p.dims.at(1)};
  // Only a plain convolution reads a concatenation segment by segment; the
  // grouped layouts place whole groups and ignore the segments.
  const ir::Concatenate* concat = ConcatenationRead(conv.input);
  if (concat != nullptr && !p.grouped) {
    p.segments.clear();
    for (const auto& part : concat->inputs) p.segments.push_back(shapes_.at(part.id).shape.at(1));
  }
  ir::Int8VecConstant padded{PadWeights(op.data, p), op.output};
  padded.output.shape = ShapeOf(PaddedWeightDims(p));
  return ir::InternalOperator{padded};
}

// Weights are laid out for the convolution that reads them first.
ir::InternalOperator PadIoChannelsVisitor::operator()(const ir::Int8VecConstant& op) const {
  if (op.output.shape.rank != 4) return ir::InternalOperator{op};
  const auto& consumers = rel_.consumers.at(op.output.id);
  if (consumers.empty()) return ir::InternalOperator{op};
  const auto& reader = rel_.ops.at(consumers.front());
  if (const auto* conv = reader.get<ir::QuantizedConv2d>()) return PadConvWeights(op, *conv);
  if (const auto* conv = reader.get<ir::QuantizedTransConv2d>()) return PadConvWeights(op, *conv);
  return ir::InternalOperator{op};
}

// Scalars that became lane vectors hold their value in every lane.
void WidenScaleConstants(ir::InternalGraph& graph, const std::vector<std::string>& widened, int32_t channels) {
  for (const auto& id : widened) {
    for (auto& node : graph.operators) {
      auto* constant = node.get<ir::FloatVecConstant>();
      if (constant != nullptr && constant->output.id == id && !constant->data.empty()) {
        constant->data.assign(static_cast<size_t>(channels), constant->data.front());
      }
    }
  }
}

}  // namespace

ir::InternalModule PassPadIoChannels(const ir::InternalModule& mod, const vyn::Arch& arch) {
  if (arch.channels < 1) {
    throw std::invalid_argument("Architecture channels must be at least 1, got " + std::to_string(arch.channels));
  }
  std::map<std::string, ShapeTable> tables;
  for (const auto& [name, graph] : mod.functions) {
    for (const auto& node : graph.operators) {
      const ir::Tensor& t = node.Visit(GetTensor{});
      tables[name][t.id] = t.shape;
    }
  }
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    ir::InternalGraph& padded = result.AddFunction(name);
    const ShapeTable& shapes = tables.at(name);
    const Relations rel(graph);
    PadIoChannelsVisitor visitor(arch.channels, rel, shapes);
    for (const auto& node : graph.operators) padded.operators.push_back(node.Visit(visitor));
    WidenScaleConstants(padded, visitor.widened(), arch.channels);
  }
  return result;
}

}  // namespace ruvo::compile

/*
 * Rebuilds each function node by node, putting a depthwise or 1x1 convolution chain in place of
 * the operators it lowers and copying the rest. TransformGraph picks the builder by operator type.
 * Each builder reads scales and zero points from the old graph, adds weights to the new one, and
 * passes a ChainArgs to MakeConv, which appends the chain. Lookups go to the old graph because the
 * new one is only partly filled at that point.
 */
#include "virtual/passes/pass_transform_conv.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <glog/logging.h>

#include "ir/ir_check.h"
#include "ir/relations.h"
#include "virtual/rewrite/conv_chain.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;

// Linear search by output id. The result is null both when the id is absent and when an operator
// of another type produces it. The pointer refers into graph.operators, so it must not be kept
// while that vector grows; the builders search only the old graph, which stays constant.
template <typename T>
const T* FindNode(const InternalGraph& graph, const std::string& id) {
  for (const auto& node : graph.operators) {
    const T* op = node.get<T>();
    if (op != nullptr && op->output.id == id) return op;
  }
  return nullptr;
}

// For constants the lowering cannot do without: an absent id and a producer of another type are
// reported alike.
template <typename T>
const T* FindNodeChecked(const InternalGraph& graph, const std::string& id) {
  const T* ret = FindNode<T>(graph, id);
  RUVO_CHECK_INPUT(ret != nullptr, "Could not find node in graph: " << id);
  return ret;
}

// Reads element 0 and ignores the rest, for parameters used per tensor. A constant without values
// throws std::out_of_range from at().
template <typename T>
auto FirstValue(const InternalGraph& graph, const Tensor& constant) {
  return FindNodeChecked<T>(graph, constant.id)->data.at(0);
}

// Weights [O, K] of a fully connected layer as the [O, K, 1, 1] of a 1x1 conv.
ir::Shape PadToDims(const ir::Shape& shape, int32_t dims) {
  // Appending ones leaves the element count as it was, so the copied size stays valid: [10, 512]
  // with size 5120 becomes [10, 512, 1, 1], still 5120.
  RUVO_CHECK_INPUT(shape.rank <= dims, "Padding to fewer dims than originally");
  ir::Shape padded = shape;
  padded.shape.resize(static_cast<size_t>(dims), 1);
  padded.rank = dims;
  return padded;
}

// One value per output channel: a single value is broadcast, a list of that
// length taken as it is; any other length cannot be per tensor or per channel.
std::vector<float> PerChannel(const std::vector<float>& values, int32_t channels, const std::string& id) {
  // For 3 channels, {0.5} becomes {0.5, 0.5, 0.5}, a list of three is returned unchanged, and a
  // list of two throws.
  if (values.size() == 1) return std::vector<float>(static_cast<size_t>(channels), values[0]);
  if (values.size() == static_cast<size_t>(channels)) return values;
  throw std::invalid_argument("Scale " + id + " holds " + std::to_string(values.size()) +
                              " values for " + std::to_string(channels) + " channels");
}

// What differs between the lowered operators. The defaults describe a chain that neither shifts
// nor rescales (zero points 0, output scale 1), and the AvgPooling2d builder relies on them.
// requant_scales needs one entry per output channel.
struct ChainArgs {
  int32_t input_zero_point = 0;
  float output_scale = 1.0f;
  int32_t output_zero_point = 0;
  std::vector<float> requant_scales;
  int32_t groups = 1;
  int32_t output_channels = 0;
};

// The chain from the replaced operator's input to its own output tensor.
void MakeConv(const Tensor& input, const Tensor& output, InternalGraph& graph, const ChainArgs& args,
              const Tensor& weights, const Tensor& bias) {
  // The prefix comes from the replaced operator's output id, so chains of operators with different
  // outputs get different names.
  const std::string prefix = "conv_replaced_" + output.id;
  // The convolution itself is given scale 1 for each input channel. The real input and weight
  // scales are in args.requant_scales and take effect in the requantize.
  const std::vector<float> unit_scales(static_cast<size_t>(Dim(input, 1)), 1.0f);
  ConvChain chain;
  chain.prefix = prefix;
  chain.input = input;
  chain.weights = weights;
  chain.bias = bias;
  chain.conv_quantization = AddConvQuantization(graph, prefix, unit_scales, args.input_zero_point);
  chain.requant_quantization = AddRequantQuantization(graph, prefix, args.requant_scales, args.output_scale,
                                                      args.output_zero_point);
  chain.groups = args.groups;
  chain.output_channels = args.output_channels;
  chain.output = output;
  AppendConvChain(graph, chain);
}

// Appends a Quantize of x along the given axis. The output keeps the shape of x and derives its id
// from that of x.
Tensor MakeQuantize(InternalGraph& graph, const Tensor& x, const Tensor& scale, const Tensor& zero_point,
                    int32_t axis, DataType type) {
  const Tensor output{type, x.shape, "QuantizeReplaced" + x.id};
  graph.operators.emplace_back(ir::Quantize{x, scale, zero_point, axis, output});
  return output;
}

// Channel count and spatial size of the pooled input. The window spans the whole height and width,
// so one value per channel remains.
struct GlobalPool {
  int32_t channels = 0;
  int32_t height = 0;
  int32_t width = 0;
};

// The all-ones depthwise H x W weights of a global average and its bias of
// half the window, added under the operator's own names.
struct PoolConstants {
  Tensor weights;
  Tensor bias;
};

// A depthwise convolution with all weights 1 sums each channel's window, and the requantize then
// divides. The bias shifts the average by about half an input step, upwards for an Int8 output and
// downwards for other types.
PoolConstants AddPoolConstants(InternalGraph& graph, const GlobalPool& pool, const Tensor& output,
                               const std::string& weights_name, const std::string& bias_name) {
  const ir::Shape weight_shape = ShapeOf({pool.channels, 1, pool.height, pool.width});
  const int32_t sign = output.type == DataType::Int8 ? 1 : -1;
  // The product is taken in 64 bits and the division truncates towards zero: a 7x7 window gives 49
  // / 2 = 24 for Int8 and -49 / 2 = -24 otherwise.
  const auto half_window = static_cast<int32_t>(int64_t{sign} * pool.height * pool.width / 2);
  PoolConstants c;
  c.weights = graph.Add<ir::Int8VecConstant>(weights_name, DataType::Int8, weight_shape,
                                             std::vector<int8_t>(static_cast<size_t>(weight_shape.size), 1));
  c.bias = graph.Add<ir::Int32VecConstant>(bias_name, DataType::Int32, ShapeOf({pool.channels}),
                                           std::vector<int32_t>(static_cast<size_t>(pool.channels), half_window));
  return c;
}

GlobalPool PoolOf(const Tensor& input) {
  const GlobalPool pool{Dim(input, 1), Dim(input, 2), Dim(input, 3)};
  ShapeOf({pool.height, pool.width});  // the window's element count must fit 32 bits
  return pool;
}

// Turns the mean into a window sum whose division is hidden in the output scale. With input scale
// 0.5, output scale 0.25, zero points 0 and a 7x7 window, the chain's output scale is 49 * 0.25 =
// 12.25. A window sum of 98, a stored mean of 2, then gives 98 * 0.5 / 12.25 = 4 before the bias,
// which is the real mean 1.0 in output steps.
void BuildConvReplacement(const ir::Mean* op, const InternalGraph& old_graph, InternalGraph& graph) {
  const GlobalPool pool = PoolOf(op->input);
  const PoolConstants c = AddPoolConstants(graph, pool, op->output, "MeanWeights", "MeanBias");
  const auto& input_scales = FindNodeChecked<ir::FloatVecConstant>(old_graph, op->input_scale.id)->data;
  ChainArgs args;
  args.input_zero_point = FirstValue<ir::Int32VecConstant>(old_graph, op->input_zero_point);
  const float output_scale = FirstValue<ir::FloatVecConstant>(old_graph, op->output_scale);
  args.output_zero_point = FirstValue<ir::Int32VecConstant>(old_graph, op->output_zero_point);
  // The requantize divides the window sum by H x W through its output scale.
  args.output_scale = static_cast<float>(pool.height * pool.width) * output_scale;
  // Several input scales are taken as one per channel and a single one is repeated for each
  // channel. An empty list throws from at(0).
  args.requant_scales = input_scales.size() > 1
                            ? input_scales
                            : std::vector<float>(static_cast<size_t>(pool.channels), input_scales.at(0));
  args.groups = pool.channels;
  args.output_channels = pool.channels;
  MakeConv(op->input, op->output, graph, args, c.weights, c.bias);
}

// Averaging stored values keeps their scale and zero point, so no quantisation constants are read
// and the ChainArgs defaults stay. Only the division by the window is left, and it goes into the
// requantize scales.
void BuildConvReplacement(const ir::AvgPooling2d* op, InternalGraph& graph) {
  const GlobalPool pool = PoolOf(op->input);
  // Without this check the reciprocal below would divide by zero.
  if (pool.height == 0 || pool.width == 0) {
    throw std::invalid_argument("AvgPooling2d over an empty window: " + op->output.id);
  }
  const PoolConstants c = AddPoolConstants(graph, pool, op->output, "AvgPoolWeights", "AvgPoolBias");
  ChainArgs args;
  // Computed in double and rounded to float once at the end; a 2x2 window gives 0.25.
  const auto window_scale = static_cast<float>(1.0 / (static_cast<double>(pool.height) * pool.width));
  args.requant_scales = std::vector<float>(static_cast<size_t>(pool.channels), window_scale);
  args.groups = pool.channels;
  args.output_channels = pool.channels;
  MakeConv(op->input, op->output, graph, args, c.weights, c.bias);
}

// The conv sums (x - input zero point) * w with weight zero point 0, so the
// requantize takes input scale times weight scale per output feature; weights
// with a zero point would need a correction this chain does not carry.
void BuildConvReplacement(const ir::Fc* op, const InternalGraph& old_graph, InternalGraph& graph) {
  const auto& input_scales = FindNodeChecked<ir::FloatVecConstant>(old_graph, op->input_scale.id)->data;
  ChainArgs args;
  args.input_zero_point = FirstValue<ir::Int32VecConstant>(old_graph, op->input_zero_point);
  const auto& weight_scales = FindNodeChecked<ir::FloatVecConstant>(old_graph, op->weight_scale.id)->data;
  const auto& weight_zero_points = FindNodeChecked<ir::Int32VecConstant>(old_graph, op->weight_zero_point.id)->data;
  args.output_scale = FirstValue<ir::FloatVecConstant>(old_graph, op->output_scale);
  args.output_zero_point = FirstValue<ir::Int32VecConstant>(old_graph, op->output_zero_point);
  // Checked before anything is appended to the new graph.
  for (const int32_t z : weight_zero_points) {
    if (z != 0) throw std::invalid_argument("Fc weights with a non-zero zero point: " + op->output.id);
  }

  const Tensor& q = op->weights;
  // The padded constant needs an id of its own, because TransformGraph also copies the original
  // weight constant into the new graph.
  const Tensor padded{q.type, PadToDims(q.shape, 4), "ConstantReplaced_" + q.id};
  Tensor weights;
  // Float weights are emitted again in padded form and quantized to Int8 in the graph, along axis
  // 0 with the operator's own weight scale. Int8 weights only need the new shape. Any other
  // producer fails the checked lookup.
  if (const auto* floats = FindNode<ir::FloatVecConstant>(old_graph, q.id)) {
    graph.operators.emplace_back(ir::FloatVecConstant{floats->data, padded});
    weights = MakeQuantize(graph, padded, op->weight_scale, op->weight_zero_point, 0, DataType::Int8);
  } else {
    graph.operators.emplace_back(ir::Int8VecConstant{FindNodeChecked<ir::Int8VecConstant>(old_graph, q.id)->data, padded});
    weights = padded;
  }

  const int32_t features = Dim(weights, 0);
  const std::vector<float> input_scale = PerChannel(input_scales, features, op->input_scale.id);
  const std::vector<float> weight_scale = PerChannel(weight_scales, features, op->weight_scale.id);
  // Input scale 0.5 with weight scales {0.1, 0.2} gives requantize scales {0.05, 0.1}. The
  // operator's own bias tensor is passed on as it stands.
  for (int32_t o = 0; o < features; ++o) {
    args.requant_scales.push_back(input_scale[static_cast<size_t>(o)] * weight_scale[static_cast<size_t>(o)]);
  }
  args.groups = 1;
  args.output_channels = features;
  MakeConv(op->input, op->output, graph, args, weights, op->bias);
}

// A Requantize right after a convolution is absorbed by the act unit; one
// feeding a Concatenate or Upsampling needs an act layer of its own.
bool NeedsOwnActLayer(const ir::Requantize& op, const Relations& rel) {
  const auto& producer = rel.ops.at(op.input.id);
  if (producer.is<ir::QuantizedConv2d>() || producer.is<ir::BiasAdd>()) return false;
  // One such reader is enough. The chain then replaces the Requantize for all its readers, since
  // it ends in the same output tensor.
  for (const auto& consumer : rel.consumers.at(op.output.id)) {
    const auto& node = rel.ops.at(consumer);
    if (node.is<ir::Concatenate>() || node.is<ir::Upsampling>()) return true;
  }
  return false;
}

// Lowers the Requantize only if NeedsOwnActLayer says so, and otherwise copies it unchanged.
// Unlike the other builders it therefore needs the relations of the old graph, to see the producer
// and the consumers.
void BuildConvReplacement(const ir::Requantize* op, const Relations& rel, const InternalGraph& old_graph,
                          InternalGraph& graph) {
  if (!NeedsOwnActLayer(*op, rel)) {
    graph.operators.emplace_back(*op);
    return;
  }
  const int32_t channels = Dim(op->output, 1);
  ChainArgs args;
  const float input_scale = FirstValue<ir::FloatVecConstant>(old_graph, op->input_scale);
  args.input_zero_point = FirstValue<ir::Int32VecConstant>(old_graph, op->input_zero_point);
  args.output_scale = FirstValue<ir::FloatVecConstant>(old_graph, op->output_scale);
  args.output_zero_point = FirstValue<ir::Int32VecConstant>(old_graph, op->output_zero_point);
  // A depthwise 1x1 convolution with weights 1 and bias 0 hands each value through less the input
  // zero point, so the rescaling is left to the chain's requantize.
  const Tensor weights = graph.Add<ir::Int8VecConstant>("ReqReplWeights", DataType::Int8,
                                                        ShapeOf({channels, 1, 1, 1}),
                                                        std::vector<int8_t>(static_cast<size_t>(channels), 1));
  const Tensor bias = graph.Add<ir::Int32VecConstant>("ReqReplBias", DataType::Int32, ShapeOf({channels}),
                                                      std::vector<int32_t>(static_cast<size_t>(channels), 0));
  // The first input scale serves every channel, so this path works per tensor.
  args.requant_scales = std::vector<float>(static_cast<size_t>(channels), input_scale);
  args.groups = channels;
  args.output_channels = channels;
  MakeConv(op->input, op->output, graph, args, weights, bias);
}

// Appends each replacement where its operator stood, constants ahead of the chain that reads them,
// so an order with producers before readers is kept.
void TransformGraph(const InternalGraph& old_graph, InternalGraph& graph) {
  const Relations rel(old_graph);
  // A lower bound only, as a lowered operator adds several nodes.
  graph.operators.reserve(old_graph.operators.size());
  for (const auto& node : old_graph.operators) {
    if (const auto* mean = node.get<ir::Mean>()) {
      BuildConvReplacement(mean, old_graph, graph);
    } else if (const auto* pool = node.get<ir::AvgPooling2d>()) {
      BuildConvReplacement(pool, graph);
    } else if (const auto* fc = node.get<ir::Fc>()) {
      BuildConvReplacement(fc, old_graph, graph);
    } else if (const auto* requantize = node.get<ir::Requantize>()) {
      BuildConvReplacement(requantize, rel, old_graph, graph);
    } else {
      // Constants are copied here as well, including scales and zero points whose only reader was
      // a replaced operator.
      graph.operators.push_back(node);
    }
  }
}

}  // namespace

ir::InternalModule PassTransformToConv(const ir::InternalModule& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    TransformGraph(graph, result.AddFunction(name));
  }
  return result;
}

}  // namespace ruvo::compile

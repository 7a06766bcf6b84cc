/*
 * Gives the readers of a concatenation densely packed channels when they cannot take its parts
 * separately padded. Each function is copied node by node; a concatenation that needs packing is
 * replaced on the spot by the same concatenation under a new id, followed by an identity
 * convolution chain that writes the old id. The decision rests on the relations of the source
 * graph, so the nodes appended here do not influence it.
 */
#include "virtual/passes/pass_pack_concat_channels.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "ir/relations.h"
#include "virtual/rewrite/conv_chain.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::Tensor;

// A plain convolution, also behind the Pad folded into it later, sizes its
// weights from the parts.
bool ReadsParts(const Relations& rel, const std::string& consumer, int depth = 0) {
  const ir::InternalOperator& op = rel.ops.at(consumer);
  if (const auto* conv = op.get<ir::QuantizedConv2d>()) return conv->groups == 1;
  if (const auto* conv = op.get<ir::QuantizedTransConv2d>()) return conv->groups == 1;
  const auto* pad = op.get<ir::Pad>();
  // Pads only chain in a well-formed graph; a cycle of them packs.
  if (pad == nullptr || depth > static_cast<int>(rel.ops.size())) return false;
  // A Pad hands the parts on only if all of its own readers take them; a Pad without readers
  // counts as taking them.
  for (const auto& next : rel.consumers.at(pad->output.id)) {
    if (!ReadsParts(rel, next, depth + 1)) return false;
  }
  return true;
}

// A misaligned part before the last shifts those after it: with 8 lanes, parts of 12 and 8
// channels put the second at channel 16 when padded but at 12 when packed. One reader that cannot
// take the parts is enough, and then every reader gets the packed tensor.
bool NeedsPacking(const ir::Concatenate& concat, const Relations& rel, int32_t lanes) {
  for (size_t k = 0; k + 1 < concat.inputs.size(); ++k) {
    if (Dim(concat.inputs[k], 1) % lanes == 0) continue;
    for (const auto& consumer : rel.consumers.at(concat.output.id)) {
      if (!ReadsParts(rel, consumer)) return true;
    }
    // The readers are the same whichever part is misaligned, so the first such part settles the
    // answer.
    return false;
  }
  return false;
}

// Unpadded, the parts already lie densely: the identity reads them as one
// input, and the channel padding maps its rows onto the parts.
void AppendPacking(ir::InternalGraph& graph, const ir::Concatenate& concat, const Relations& rel) {
  const Tensor& packed = concat.output;
  const int32_t channels = Dim(packed, 1);
  ir::Concatenate parts = concat;
  parts.output.id = packed.id + "_parts";
  // If x_parts is taken in the source graph, x_parts0, x_parts1 and so on are tried.
  for (int n = 0; rel.ops.count(parts.output.id) != 0; ++n) {
    parts.output.id = packed.id + "_parts" + std::to_string(n);
  }
  graph.operators.emplace_back(parts);

  const ir::Shape weight_shape = ShapeOf({channels, channels, 1, 1});
  std::vector<int8_t> identity(static_cast<size_t>(weight_shape.size), 0);
  // Row c belongs to output channel c and has its single 1 at input channel c: for 20 channels the
  // ones sit at 0, 21, 42 and so on among 400 weights.
  for (int32_t c = 0; c < channels; ++c) identity[static_cast<size_t>(c) * channels + c] = 1;
  const std::vector<float> unit(static_cast<size_t>(channels), 1.0f);
  ConvChain chain;
  chain.prefix = "pack_" + packed.id;
  chain.input = parts.output;
  chain.weights = graph.Add<ir::Int8VecConstant>(chain.prefix + "_w", DataType::Int8, weight_shape, identity);
  chain.bias = graph.Add<ir::Int32VecConstant>(chain.prefix + "_b", DataType::Int32, ShapeOf({channels}),
                                               std::vector<int32_t>(static_cast<size_t>(channels), 0));
  chain.conv_quantization = AddConvQuantization(graph, chain.prefix, unit, 0);
  chain.requant_quantization = AddRequantQuantization(graph, chain.prefix, unit, 1.0f, 0);
  chain.groups = 1;
  chain.output_channels = channels;
  chain.output = packed;
  AppendConvChain(graph, chain);
}

}  // namespace

ir::InternalModule PassPackConcatChannels(const ir::InternalModule& mod, const vyn::Arch& arch) {
  if (arch.channels < 1) {
    throw std::invalid_argument("Channel packing needs at least one lane, got " + std::to_string(arch.channels));
  }
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    const Relations rel(graph);
    ir::InternalGraph& out = result.AddFunction(name);
    out.qparams = graph.qparams;
    out.id_counter = graph.id_counter;
    for (const auto& node : graph.operators) {
      const auto* concat = node.get<ir::Concatenate>();
      if (concat != nullptr && NeedsPacking(*concat, rel, arch.channels)) {
        AppendPacking(out, *concat, rel);
      } else {
        out.operators.push_back(node);
      }
    }
  }
  return result;
}

}  // namespace ruvo::compile

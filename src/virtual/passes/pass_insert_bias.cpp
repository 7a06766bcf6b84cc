/*
 * Puts a BiasAdd with a zero bias between a quantized convolution and the Requantize that reads
 * it. The matcher hands each such pair to Rewrite, which returns four nodes: the unchanged
 * convolution, the bias constant, the BiasAdd and a Requantize redirected to the sum. Adding zero
 * leaves the values as they were.
 */
#include "virtual/passes/pass_insert_bias.h"

#include <string>
#include <vector>

#include "virtual/graph/topo_sort.h"
#include "virtual/rewrite/match_rewrite.h"
#include "virtual/rewrite/shape_checks.h"

namespace ruvo::compile {
namespace {

// The Requantize is the root of the pattern and the convolution its input, which is why Rewrite
// finds them in match.node and match.inputs.at(0).
const OpTypePattern kConvIntoRequantize = ChainPattern({{OpId<ir::Requantize>()}, {OpId<ir::QuantizedConv2d>()}});

// The zero bias and its BiasAdd for one convolution; points the requantize
// at the BiasAdd.
std::vector<NodeDef> BuildBiasNode(const NodeDef& conv_def, NodeDef& requantize_def) {
  const ir::Tensor& conv_out = conv_def.node.get<ir::QuantizedConv2d>()->output;
  const int32_t channels = Dim(conv_out, 1);
  const std::string stem = "inserted_biasadd_" + conv_out.id;
  // A convolution "c" with output shape {1, 32, 56, 56} gets 32 zeros, named
  // "inserted_biasadd_c_bias".
  const ir::Int32VecConstant bias{std::vector<int32_t>(static_cast<size_t>(channels), 0),
                                  ir::Tensor{ir::DataType::Int32, ShapeOf({channels}), stem + "_bias"}};
  ir::Tensor sum = conv_out;
  sum.id = stem + "_biasadd";
  const ir::BiasAdd bias_add{conv_out, bias.output, sum};

  // The node's own input tensor and the id list of its NodeDef describe the same edge, so both
  // have to change together.
  requantize_def.node.get<ir::Requantize>()->input = sum;
  requantize_def.inputs.at(0) = sum.id;
  return {NodeDefOf(bias, {}), NodeDefOf(bias_add, {conv_out.id, bias.output.id})};
}

void Rewrite(const Relations&, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  const NodeDef& conv = match.inputs.at(0).node;
  NodeDef requantize = match.node;
  std::vector<NodeDef> bias = BuildBiasNode(conv, requantize);
  // Must run before the Requantize is pushed, since it edits that copy. The nodes then go out with
  // producers ahead of readers.
  new_nodes->push_back(conv);
  new_nodes->insert(new_nodes->end(), bias.begin(), bias.end());
  new_nodes->push_back(std::move(requantize));
}

}  // namespace

ir::InternalModule InsertBias(const ir::InternalModule& mod) { return RewriteMatches(mod, kConvIntoRequantize, Rewrite); }

ir::InternalModule PassInsertBias(const ir::InternalModule& mod) {
  ir::InternalModule result = InsertBias(mod);
  for (auto& [name, graph] : result.functions) graph = TopologicalSort(std::move(graph));
  return result;
}

}  // namespace ruvo::compile

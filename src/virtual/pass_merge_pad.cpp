/*
 * Removes a Pad by moving its amounts into the padding of the convolution or max pooling that
 * reads it. Both passes share Rewrite and differ only in their pattern; SameWhenFused decides
 * whether the result stays equal, and if not, both nodes are put back unchanged.
 */
#include "virtual/pass_merge_pad.h"

#include <limits>
#include <vector>

#include "virtual/match_rewrite.h"

namespace ruvo::compile {
namespace {

const OpTypePattern kPadIntoConv = ChainPattern(
    {{OpId<ir::QuantizedConv2d>(), OpId<ir::QuantizedTransConv2d>()}, {OpId<ir::Pad>()}});
const OpTypePattern kPadIntoMaxPool = ChainPattern({{OpId<ir::MaxPool2d>()}, {OpId<ir::Pad>()}});

bool IsZero(const ir::Padding& p) { return p == ir::Padding{0, 0, 0, 0}; }

bool IsNonNegative(const ir::Padding& p) { return p.top >= 0 && p.bottom >= 0 && p.left >= 0 && p.right >= 0; }

// Whether the root computes the same with the Pad's amounts as its own padding.
bool SameWhenFused(const Relations& rel, const ir::Pad& pad, const ir::InternalOperator& root) {
  // Fusing replaces the root's padding instead of adding to it, so the root must have none of its
  // own.
  if (!IsNonNegative(pad.padding)) return false;
  if (const auto* conv = root.get<ir::QuantizedConv2d>()) {
    if (!IsZero(conv->padding)) return false;
    const auto* zero_point = rel.ops.at(conv->input_zero_point.id).get<ir::Int32VecConstant>();
    // A convolution pads with its input zero point, so the Pad must have filled with that same
    // value, and it has to be a known constant.
    return zero_point != nullptr && !zero_point->data.empty() && pad.pad_value == zero_point->data[0];
  }
  if (const auto* pool = root.get<ir::MaxPool2d>()) {
    if (!IsZero(pool->padding)) return false;
    switch (pad.input.type) {
      // The type's minimum never wins a maximum. For Int8 a fill of -128 can be fused, while a
      // fill of 0 would beat a window of negative values.
      case ir::DataType::Int8: return pad.pad_value == std::numeric_limits<int8_t>::min();
      case ir::DataType::UInt8: return pad.pad_value == std::numeric_limits<uint8_t>::min();
      default: return false;
    }
  }
  // QuantizedTransConv2d matches the pattern but ends here and keeps its Pad.
  return false;
}

void Rewrite(const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  const NodeDef& pad_def = match.inputs.at(0).node;
  const ir::Pad& pad = *pad_def.node.get<ir::Pad>();
  if (!SameWhenFused(rel, pad, match.node.node)) {
    new_nodes->push_back(pad_def);
    new_nodes->push_back(match.node);
    return;
  }
  NodeDef fused = match.node;
  // SameWhenFused admits only these two kinds.
  if (auto* conv = fused.node.get<ir::QuantizedConv2d>()) {
    conv->input = pad.input;
    conv->padding = pad.padding;
  } else if (auto* pool = fused.node.get<ir::MaxPool2d>()) {
    pool->input = pad.input;
    pool->padding = pad.padding;
  }
  // The node names its input twice, in the operator and in this list, and both must skip the Pad.
  fused.inputs.at(0) = pad_def.inputs.at(0);
  new_nodes->push_back(std::move(fused));
}

}  // namespace

ir::InternalModule passFusePadAndQConv(const ir::InternalModule& mod) { return RewriteMatches(mod, kPadIntoConv, Rewrite); }

ir::InternalModule passFusePadAndMaxPool(const ir::InternalModule& mod) {
  return RewriteMatches(mod, kPadIntoMaxPool, Rewrite);
}

}  // namespace ruvo::compile

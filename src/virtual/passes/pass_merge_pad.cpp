#include "virtual/passes/pass_merge_pad.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "virtual/rewrite/match_rewrite.h"

namespace ruvo::compile {
namespace {

const OpTypePattern kPadIntoConv = ChainPattern(
    {{OpId<ir::QuantizedConv2d>(), OpId<ir::QuantizedTransConv2d>()}, {OpId<ir::Pad>()}});
const OpTypePattern kPadIntoMaxPool = ChainPattern({{OpId<ir::MaxPool2d>()}, {OpId<ir::Pad>()}});

// Pad and root pad with the same value, so the amounts add up; none when a
// side is negative (a crop) or the sum leaves 32 bits.
std::optional<ir::Padding> Sum(const ir::Padding& a, const ir::Padding& b) {
  const auto side = [](int32_t x, int32_t y) -> std::optional<int32_t> {
    const int64_t sum = int64_t{x} + y;
    if (x < 0 || y < 0 || sum > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(sum);
  };
  const auto top = side(a.top, b.top), bottom = side(a.bottom, b.bottom);
  const auto left = side(a.left, b.left), right = side(a.right, b.right);
  if (!top || !bottom || !left || !right) return std::nullopt;
  return ir::Padding{*top, *bottom, *left, *right};
}

// Whether the root's padding holds the Pad's value.
bool PadsWithSameValue(const Relations& rel, const ir::Pad& pad, const ir::InternalOperator& root) {
  if (const auto* conv = root.get<ir::QuantizedConv2d>()) {
    const auto* zero_point = rel.ops.at(conv->input_zero_point.id).get<ir::Int32VecConstant>();
    return zero_point != nullptr && !zero_point->data.empty() && pad.pad_value == zero_point->data[0];
  }
  if (root.is<ir::MaxPool2d>()) {
    switch (pad.input.type) {
      case ir::DataType::Int8: return pad.pad_value == std::numeric_limits<int8_t>::min();
      case ir::DataType::UInt8: return pad.pad_value == std::numeric_limits<uint8_t>::min();
      default: return false;
    }
  }
  return false;
}

// The root's padding with the Pad folded in; none when the fused root would
// compute something else.
template <typename Root>
std::optional<ir::Padding> FusedPadding(const Relations& rel, const ir::Pad& pad, const NodeDef& root) {
  const Root* record = root.node.get<Root>();
  if (record == nullptr || !PadsWithSameValue(rel, pad, root.node)) return std::nullopt;
  return Sum(record->padding, pad.padding);
}

template <typename Root>
void Fuse(const Relations& rel, const NodeMatch& match, std::vector<NodeDef>* new_nodes) {
  const NodeDef& pad_def = match.inputs.at(0).node;
  const ir::Pad& pad = *pad_def.node.get<ir::Pad>();
  const std::optional<ir::Padding> padding = FusedPadding<Root>(rel, pad, match.node);
  if (!padding) {
    new_nodes->push_back(pad_def);
    new_nodes->push_back(match.node);
    return;
  }
  NodeDef fused = match.node;
  Root& record = *fused.node.get<Root>();
  record.input = pad.input;
  record.padding = *padding;
  fused.inputs.at(0) = pad_def.inputs.at(0);
  new_nodes->push_back(std::move(fused));
}

}  // namespace

// A transposed convolution is matched but never fused: FusedPadding finds no
// QuantizedConv2d in it.
ir::InternalModule passFusePadAndQConv(const ir::InternalModule& mod) {
  return RewriteMatches(mod, kPadIntoConv, Fuse<ir::QuantizedConv2d>);
}

ir::InternalModule passFusePadAndMaxPool(const ir::InternalModule& mod) {
  return RewriteMatches(mod, kPadIntoMaxPool, Fuse<ir::MaxPool2d>);
}

}  // namespace ruvo::compile

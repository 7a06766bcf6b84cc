#include "virtual/tiling/residual_alignment.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "ir/internal_check.h"
#include "virtual/rewrite/constant_node.h"
namespace ruvo::compile {
namespace {

bool IsResidual(const Relations& rel, const std::string& name) {
  return rel.ops.at(name).is<ir::ActResidual>();
}

// The act unit reads a residual's accumulators row after row, without a row
// stride of their own: they must hold the residual's tile and nothing more.
bool FeedsResidualAccumulator(const Relations& rel, const std::string& conv) {
  for (const auto& c : rel.consumers.at(conv)) {
    const auto* r = rel.ops.at(c).get<ir::ActResidual>();
    if (r != nullptr && r->input0.id == conv) return true;
  }
  return false;
}

// Where one branch from a fan-out ended.
struct BranchEnd {
  std::string last;  // the node the join (if any) reads
  int32_t offset = 0;
  std::string join;  // empty when the branch reaches no ActResidual
};

}  // namespace

void UpdateDependenciesVisitor::operator()(const nop::EmptyVariant&) {
  throw std::runtime_error("Called operator() on an Empty Variant.");
}

void UpdateDependenciesVisitor::TakeProducedTile() {
  const Tile a = deps.at(producer).otile;
  Dependencies& b = deps.at(node);
  b.itile = b.otile = b.full_itile = a;
}

void UpdateDependenciesVisitor::operator()(const ir::ActResidual&) {
  const Tile& a = deps.at(producer).otile;
  const Tile& b = deps.at(node).otile;
  const int64_t dx = std::llabs(int64_t{a.start_x} - b.start_x);
  const int64_t dy = std::llabs(int64_t{a.start_y} - b.start_y);
  *out_offset = static_cast<int32_t>(dx + dy * (int64_t{a.end_x} - a.start_x + 1));
}

// The convolution reads the whole produced tile; its first output moves back
// by the outputs the extra input gives, and its pads become the phase of the
// stride at the new start. full_itile and the right and bottom pads stay.
void UpdateDependenciesVisitor::operator()(const ir::QuantizedConv2d& op) {
  const Tile a = deps.at(producer).otile;
  Dependencies& b = deps.at(node);
  if (b.itile == a) return;
  // It reads its part inside the produced tile instead, and its output stays
  // where the residual reads it.
  if (FeedsResidualAccumulator(rel, node)) {
    *out_offset = 0;
    return;
  }
  const int64_t sw = op.strides.w, sh = op.strides.h;
  if (sw < 1 || sh < 1) throw std::invalid_argument("Stride below 1 in " + op.output.id);
  const int64_t kh = op.weights.shape.shape.at(2), kw = op.weights.shape.shape.at(3);
  const int64_t left = (int64_t{a.start_x} - b.pad_left + op.padding.left) % sw + b.pad_left;
  const int64_t top = (int64_t{a.start_y} - b.pad_top + op.padding.top) % sh + b.pad_top;
  const int64_t wq =
      (b.pad_right + left + (int64_t{a.end_x} - a.start_x) - (kw - 1) * op.dilations.w) / sw;
  const int64_t hq =
      (b.pad_bottom + top + (int64_t{a.end_y} - a.start_y) - (kh - 1) * op.dilations.h) / sh;
  const int64_t dx = ((int64_t{b.itile.start_x} - b.pad_left) - (a.start_x - left)) / sw;
  const int64_t dy = ((int64_t{b.itile.start_y} - b.pad_top) - (a.start_y - top)) / sh;

  b.itile = a;
  b.pad_left = static_cast<int32_t>(left);
  b.pad_top = static_cast<int32_t>(top);
  b.otile.start_x = static_cast<int32_t>(b.otile.start_x - dx);
  b.otile.end_x = static_cast<int32_t>(b.otile.start_x + wq);
  b.otile.start_y = static_cast<int32_t>(b.otile.start_y - dy);
  b.otile.end_y = static_cast<int32_t>(b.otile.start_y + hq);
  const auto& out = op.output.shape.shape;
  RUVO_CHECK(b.otile.Width() > 0 && b.otile.Height() > 0 && b.otile.start_x >= 0 &&
             b.otile.start_y >= 0 && b.otile.end_x < out.at(3) && b.otile.end_y < out.at(2))
      << "re-aligned output " << b.otile << " of " << node << " leaves its output";
  *out_offset = static_cast<int32_t>(dx + dy * (wq + 1));
}

ResidualOffsets DependencyForwardPass(const Relations& rel, std::map<std::string, Dependencies>& deps) {
  ResidualOffsets result;
  for (const auto& name : rel.order) {
    if (const auto* r = rel.ops.at(name).get<ir::ActResidual>()) {
      result[name] = {{r->input0.id, 0}, {r->input1.id, 0}};
    }
  }

  for (const auto& name : rel.order) {
    const auto* listed = rel.consumers.find(name);
    if (listed == nullptr || listed->size() < 2) continue;
    if (OpIsConstant(rel.ops.at(name))) continue;

    std::vector<BranchEnd> branches;
    for (const auto& first : *listed) {
      if (deps.count(first) == 0) continue;
      BranchEnd end;
      UpdateDependenciesVisitor visitor{rel, deps, &end.offset, name, first};
      if (IsResidual(rel, first)) rel.ops.at(first).Visit(visitor);
      std::string cur = first;
      while (!IsResidual(rel, cur) && rel.consumers.at(cur).size() == 1) {
        visitor.node = cur;
        rel.ops.at(cur).Visit(visitor);
        visitor.producer = cur;
        cur = rel.consumers.at(cur).front();
      }
      // A node read by several layers ends the walk but still reads the
      // produced tile; its own fan-out is walked from the tile it gets here.
      if (!IsResidual(rel, cur) && rel.consumers.at(cur).size() > 1 && deps.count(cur) != 0) {
        visitor.node = cur;
        rel.ops.at(cur).Visit(visitor);
      }
      end.last = visitor.producer;
      if (IsResidual(rel, cur)) end.join = cur;
      branches.push_back(std::move(end));
    }

    for (const auto& b : branches) {
      if (b.join.empty()) continue;
      auto& offsets = result[b.join];
      offsets[b.last] = b.offset;
      for (const auto& loose : branches) {
        if (loose.join.empty()) offsets.emplace(loose.last, loose.offset);
      }
    }
  }
  return result;
}

}  // namespace ruvo::compile

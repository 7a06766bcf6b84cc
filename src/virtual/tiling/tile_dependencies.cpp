/*
 * Works out, for one output tile at a time, which part of each node's output is needed and which
 * part of its input that takes. CalculateTileDependency seeds a record for the output and visits
 * the path in reverse node order, so each node can take the union of the input parts its consumers
 * have already recorded. DepVisitor's map of records is the state shared by these steps.
 * DependencyForwardPass then adjusts the finished records before they are copied out.
 * GetDependencies repeats this for each tile of each output of sufficient rank.
 */
#include "virtual/tiling/tile_dependencies.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <type_traits>

#include "ir/internal_check.h"
#include "virtual/rewrite/constant_node.h"
#include "virtual/tiling/dependent_tile.h"
#include "virtual/tiling/residual_alignment.h"

namespace ruvo::compile {
namespace {

// The bounding rectangle, which also covers pixels that neither tile holds when the two lie apart.
Tile Union(const Tile& a, const Tile& b) {
  return Tile(std::min(a.start_x, b.start_x), std::min(a.start_y, b.start_y),
              std::max(a.end_x, b.end_x), std::max(a.end_y, b.end_y));
}

// The part of a node's output that its consumers on the path read, and what
// each of them reads.
struct NeededPart {
  Tile part;
  std::map<std::string, Tile> consumer_tiles;
};

// Needs the consumers' records to be in place already. The output being traced has no consumer on
// the path, so GetFirstConsumer returns its own name and the part comes from the seed record. Any
// other node without a recorded consumer makes deps.at throw.
NeededPart NeededPartOf(const DepVisitor& v, const std::string& name) {
  NeededPart needed{v.deps.at(v.GetFirstConsumer(name)).itile, {}};
  const auto& consumers = v.rel.consumers.at(name);
  for (const auto& c : consumers) {
    if (c == kGraphOutputs) continue;
    const auto it = v.deps.find(c);
    if (it == v.deps.end()) continue;  // off the path
    needed.consumer_tiles[c] = it->second.itile;
    needed.part = Union(needed.part, it->second.itile);
  }
  if (consumers.empty()) needed.consumer_tiles[name] = needed.part;
  return needed;
}

// Fills in the output side alone; the caller still has to set itile and full_itile, and the pads
// where the operator has them.
Dependencies RecordOf(const DepVisitor& v, const std::string& name, NeededPart needed) {
  Dependencies d;
  d.op = v.rel.ops.at(name);
  d.otile = needed.part;
  d.consumer_tiles = std::move(needed.consumer_tiles);
  return d;
}

[[noreturn]] void ThrowEmptyInput(const std::string& name, const Tile& part) {
  std::ostringstream os;
  os << "No input pixel of " << name << " is read for its output " << part;
  throw std::logic_error(os.str());
}

// Here the pad is the distance from the place where the first input pixel read lands, at stride
// times its index, to the start of the output part. Output row 5 read from input row 2 at stride 2
// gives 5 - 4 = 1. It uses the clipped itile, so that must be set first.
void SetPads(Dependencies& d, const ir::QuantizedTransConv2d& op, int32_t, int32_t) {
  d.pad_top = d.otile.start_y - op.strides.h * d.itile.start_y;
  d.pad_left = d.otile.start_x - op.strides.w * d.itile.start_x;
}

// Convolution and max pooling: how far the unclipped input sticks out.
template <typename Window>
void SetPads(Dependencies& d, const Window&, int32_t height, int32_t width) {
  // The ends are inclusive, so on an input of width 8 an end_x of 8 is one column too far and
  // gives pad_right 1.
  const Tile& f = d.full_itile;
  d.pad_top = f.start_y < 0 ? -f.start_y : 0;
  d.pad_left = f.start_x < 0 ? -f.start_x : 0;
  d.pad_right = f.end_x >= width ? f.end_x - width + 1 : 0;
  d.pad_bottom = f.end_y >= height ? f.end_y - height + 1 : 0;
}

}  // namespace

void GetPathNodes(const std::string& name, const Relations& rel, std::set<std::string>& path,
                  std::set<std::string>& visited) {
  // Marking the node before the recursion means an input shared by several branches is expanded
  // once, which keeps the walk from growing with the number of routes through the graph.
  if (!visited.insert(name).second) return;
  for (const auto& input : rel.inputs.at(name)) {
    if (!OpIsConstant(rel.ops.at(input))) GetPathNodes(input, rel, path, visited);
  }
  path.insert(name);
}

// Which recorded consumer wins does not affect the needed part: NeededPartOf uses it as a starting
// rectangle and then unites it with those of the others.
std::string DepVisitor::GetFirstConsumer(const std::string& tensor) const {
  std::string found = tensor;
  for (const auto& c : rel.consumers.at(tensor)) {
    if (c != kGraphOutputs && deps.count(c) != 0) found = c;
  }
  return found;
}

void DepVisitor::operator()(const nop::EmptyVariant&) {
  throw std::runtime_error("Called operator() on an Empty Variant.");
}

void DepVisitor::operator()(const ir::QuantizedConv2d& op) { ProcessConv(op); }
void DepVisitor::operator()(const ir::QuantizedTransConv2d& op) { ProcessConv(op); }
void DepVisitor::operator()(const ir::MaxPool2d& op) { ProcessConv(op); }

void DepVisitor::ProcessIdentity(const std::string& name) {
  // The record is built completely before it is stored, because for the traced output NeededPartOf
  // still reads the seed that the store below replaces.
  Dependencies d = RecordOf(*this, name, NeededPartOf(*this, name));
  d.itile = d.full_itile = d.otile;
  deps[name] = std::move(d);
}

// The input rectangle of the whole output part is the union of those of its
// consumers' parts: every window kind's corners grow with the output pixel.
template <typename Window>
void DepVisitor::ProcessConv(const Window& op) {
  const std::string& name = op.output.id;
  Dependencies d = RecordOf(*this, name, NeededPartOf(*this, name));
  // Two corner pixels are enough to bound the whole part. For a 3x3 convolution with stride 1 and
  // padding 1 on an input of width 8, output columns 4 to 7 give a start of 3 and an end of 8. The
  // clipped itile is then 3 to 7 and pad_right is 1.
  const Tile first = DependentTile(op, d.otile.start_x, d.otile.start_y);
  const Tile last = DependentTile(op, d.otile.end_x, d.otile.end_y);
  const int32_t height = op.input.shape.shape.at(2);
  const int32_t width = op.input.shape.shape.at(3);
  Tile full;
  full.start_x = first.start_x, full.start_y = first.start_y;
  full.end_x = last.end_x, full.end_y = last.end_y;
  int32_t sx = std::max(full.start_x, 0), sy = std::max(full.start_y, 0);
  int32_t ex = std::min(full.end_x, width - 1), ey = std::min(full.end_y, height - 1);
  if constexpr (std::is_same_v<Window, ir::QuantizedTransConv2d>) {
    // A part no tap reaches (a gap of a stride beyond the kernel, or output
    // padding) still holds the empty sums: it reads the input row or column
    // nearest before it, whose taps all miss it.
    if (sx > ex) full.start_x = full.end_x = sx = ex = std::clamp(full.end_x, 0, width - 1);
    // With kernel 1, stride 2 and no padding, output row 1 has start 1 and end 0; both become row
    // 0, and SetPads then derives a pad_top of 1.
    if (sy > ey) full.start_y = full.end_y = sy = ey = std::clamp(full.end_y, 0, height - 1);
  }
  // A part that lies in the padding alone.
  if (sx > ex || sy > ey) ThrowEmptyInput(name, d.otile);
  // Both rectangles must be stored before SetPads runs: the window kinds measure their pads on
  // full_itile, the transposed convolution on itile.
  d.full_itile = full;
  d.itile = Tile(sx, sy, ex, ey);
  SetPads(d, op, height, width);
  deps[name] = std::move(d);
}

void DepVisitor::operator()(const ir::Upsampling& op) {
  const std::string& name = op.output.id;
  Dependencies d = RecordOf(*this, name, NeededPartOf(*this, name));
  d.itile = d.full_itile = UpsamplingSourceTile(op, d.otile);
  deps[name] = std::move(d);
}

std::vector<Dependencies> CalculateTileDependency(const Relations& rel, const std::string& output,
                                                  const std::set<std::string>& path, const Tile& tile,
                                                  bool inputs_only) {
  DepVisitor visitor{{}, rel};
  // The seed's itile is what the output's own visit reads as its needed part; without it that
  // lookup would throw.
  Dependencies& seed = visitor.deps[output];
  seed.op = rel.ops.at(output);
  seed.itile = seed.otile = seed.full_itile = tile;
  // The reverse walk relies on rel.order listing producers before their consumers.
  for (auto it = rel.order.rbegin(); it != rel.order.rend(); ++it) {
    if (path.count(*it) != 0) rel.ops.at(*it).Visit(visitor);
  }
  // Runs after the backward walk because it moves nodes onto their producers' final tiles, so the
  // records copied below may differ from what the visitor stored.
  const auto offsets = DependencyForwardPass(rel, visitor.deps);

  std::vector<Dependencies> records;
  for (const auto& name : rel.order) {
    const auto it = visitor.deps.find(name);
    if (it == visitor.deps.end() || it->second.op.is<ir::OutputNode>()) continue;
    if (inputs_only && !it->second.op.is<ir::Var>()) continue;
    records.push_back(it->second);
    if (const auto r = offsets.find(name); r != offsets.end()) {
      records.back().residual_offsets = r->second;
    }
  }
  return records;
}

const ir::OutputNode& GetOutputNode(const Relations& rel) {
  const ir::OutputNode* output_node =
      rel.order.empty() ? nullptr : rel.ops.at(rel.order.back()).get<ir::OutputNode>();
  return *RUVO_CHECK_NOTNULL(output_node);
}

// A 5x6 plane with th 2 and tw 4 gives rows 0-1, 2-3 and 4-4 and columns 0-3 and 4-5, six tiles in
// all. A plane with a zero side gives none.
std::vector<Tile> CutIntoTiles(int32_t height, int32_t width, int32_t th, int32_t tw) {
  RUVO_CHECK_GE(th, 1) << "tile height";
  RUVO_CHECK_GE(tw, 1) << "tile width";
  std::vector<Tile> tiles;
  // 64-bit steps: a side of up to the largest int never wraps.
  for (int64_t y = 0; y < height; y += th) {
    for (int64_t x = 0; x < width; x += tw) {
      tiles.emplace_back(static_cast<int32_t>(x), static_cast<int32_t>(y),
                         static_cast<int32_t>(std::min<int64_t>(x + tw, width) - 1),
                         static_cast<int32_t>(std::min<int64_t>(y + th, height) - 1));
    }
  }
  return tiles;
}

std::map<std::string, TileRecords> GetDependencies(const Relations& rel, const TileSizes& tile_sizes,
                                                   bool inputs_only) {
  std::map<std::string, const ir::Tensor*> outputs;  // a repeated id counts once
  for (const auto& t : GetOutputNode(rel).outputs) outputs.emplace(t.id, &t);

  std::map<std::string, TileRecords> result;
  for (const auto& [id, tensor] : outputs) {
    const auto& dims = tensor->shape.shape;
    if (dims.size() < 4) continue;
    // The path depends on the output alone, so it is collected once and reused for all of its
    // tiles.
    std::set<std::string> path, visited;
    GetPathNodes(id, rel, path, visited);
    const auto& [th, tw] = tile_sizes.at(id);
    TileRecords& tiles = result[id];
    for (const Tile& tile : CutIntoTiles(dims[2], dims[3], th, tw)) {
      tiles[tile] = CalculateTileDependency(rel, id, path, tile, inputs_only);
    }
  }
  return result;
}

}  // namespace ruvo::compile

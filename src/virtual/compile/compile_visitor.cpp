/*
 * Moves tiles between external memory and data buffers at the two ends of a subgraph, and routes
 * each tile record to the handler of its operator. A record is first kept in `deps_`, because the
 * handlers receive only the node and read the tile from there. Handlers append to `outputs` in
 * channel order, so a slice's position in that list is also its index k in the external address.
 * Loads and stores share one address formula, and a concatenation only relists buffers that
 * earlier records filed. Records must therefore be compiled producers first, and a record's
 * outputs stored after it is compiled.
 */
#include "virtual/compile/compile_visitor.h"

#include <variant>

#include "virtual/compile/address_arithmetic.h"
#include "virtual/compile/slice_location.h"

namespace ruvo::compile {
namespace {

using instructions::Buffer;
using instructions::DATA;

// Slice k of a (N, Ch, H, W) tensor lies after k whole slices, each H x W
// pixels of `lanes` elements; the byte address of pixel (x, y) of it.
int32_t SliceAddress(const std::string& tensor, int32_t offset, int32_t k, int32_t height,
                     int32_t width, int32_t lanes, int32_t x, int32_t y, int32_t a_width) {
  // The offset is added before the conversion to bytes, so it counts elements. With height 4,
  // width 8 and 16 lanes, pixel (2, 3) of slice 1 is row 7, pixel 58, element 928 past the offset.
  const std::string what = "External address of slice " + std::to_string(k) + " of " + tensor;
  const int64_t row = MulAdd(k, height, y, what);
  const int64_t pixel = MulAdd(row, width, x, what);
  return ByteAddress(MulAdd(pixel, lanes, offset, what), a_width, what);
}

bool FeedsOutputNode(const Relations& relations, const std::vector<std::string>& consumers) {
  for (const auto& c : consumers) {
    if (relations.ops.at(c).is<ir::OutputNode>()) return true;
  }
  return false;
}

}  // namespace

// Only `weight_copies` and `batch` are copied; the rest is held by reference or pointer and must
// outlive the visitor.
CompileVisitor::CompileVisitor(const vyn::Arch& arch, const CCfg& ccfg, const Relations& relations,
                               const SubGraphParameters& params,
                               instructions::CachedCodeEmitter& emitter,
                               const std::map<std::string, int32_t>& input_offsets,
                               const std::map<std::string, int32_t>& output_offsets,
                               int32_t weight_copies, std::map<int32_t, int32_t>* weight_copy_index,
                               const SmallChannelSet& small_channel_nodes, int32_t batch)
    : arch_(arch),
      ccfg_(ccfg),
      relations_(relations),
      params_(params),
      emitter_(emitter),
      input_offsets_(input_offsets),
      output_offsets_(output_offsets),
      weight_copies_(weight_copies),
      weight_copy_index_(weight_copy_index),
      small_channel_nodes_(small_channel_nodes),
      batch_(batch) {}

// The handlers are not virtual, so the static type of `self` picks the overload. The shape is
// recorded last, and a handler that throws leaves none behind.
template <typename Self>
void CompileVisitor::Dispatch(Self& self, const Dependencies& d) {
  self.deps_ = d;
  d.op.Visit(self);
  const ir::Tensor& output = d.op.Visit(GetTensor{});
  self.shapes_[output.id] = output.shape;
}

void CompileVisitor::Compile(const Dependencies& d) { Dispatch(*this, d); }
// Passing `*this` from here gives Dispatch the derived type; the inherited Compile would reach the
// base act handlers.
void CompileVisitorOlvet1::Compile(const Dependencies& d) { Dispatch(*this, d); }

void CompileVisitor::operator()(const ir::Var& n) {
  const ir::Tensor& t = n.output;
  const auto& dims = t.shape.shape;
  if (dims.size() < 4) {
    throw std::out_of_range("Input " + t.id + " needs the dims (N, Ch, H, W), has " +
                            std::to_string(dims.size()));
  }
  const int32_t channels = dims[1], height = dims[2], width = dims[3];
  int32_t lanes = channels;
  int32_t slices = 1;
  // With 16 arch channels, an input of 3 becomes one slice of 3 lanes, 32 becomes two slices of
  // 16, and 24 is refused.
  if (channels >= arch_.channels) {
    if (channels % arch_.channels != 0) {
      throw std::logic_error("Expected input channels to be a multiple of Arch.channels");
    }
    lanes = arch_.channels;
    slices = channels / arch_.channels;
  }
  const bool duplicate = small_channel_nodes_.count(t.id) != 0;
  instructions::IdGen& ids = *emitter_.code().id_gen();
  for (int32_t k = 0; k < slices; ++k) {
    instructions::LoadTile load;
    load.dest = ids.NewBuffer<DATA>();
    load.addr = SliceAddress(t.id, input_offsets_.at(t.id), k, height, width, lanes,
                             deps_.itile.start_x, deps_.itile.start_y, arch_.a_width);
    load.h = deps_.itile.Height();
    load.w = deps_.itile.Width();
    load.d = lanes;
    // Rows of the tile lie a full image width apart in external memory, not a tile width.
    load.stride = width;
    load.location = SliceLocation(t, deps_, batch_, k);
    load.duplicate = duplicate;
    load.id = ids.NewInstrId();
    load.batch = batch_;
    // The buffer returned by EmitCached is filed rather than `load.dest`, since an equal earlier
    // load may already hold the data.
    outputs[t.id].push_back({{Output{emitter_.EmitCached(load), deps_}}, {}, 0, 0});
  }
}

// A concatenation copies nothing: each slice keeps the record of its
// producer, whose tile is larger than the concatenation's where another
// reader of that input needed more.
void CompileVisitor::operator()(const ir::Concatenate& n) {
  // Collected before the output's entry is created, so a missing input throws without leaving a
  // partial list. Inputs of 2 and 1 slices give slices 0, 1 and 2.
  std::vector<StructuredOutput> joined;
  for (const auto& input : n.inputs) {
    for (const auto& slice : outputs.at(input.id)) {
      StructuredOutput s;
      for (const auto& piece : slice.outs) {
        // std::get throws std::bad_variant_access for a piece that is not in data memory.
        s.outs.push_back(Output{std::get<Buffer<DATA>>(piece.buffer), piece.dep});
      }
      joined.push_back(std::move(s));
    }
  }
  auto& registered = outputs[n.output.id];
  registered.insert(registered.end(), joined.begin(), joined.end());
}

void CompileVisitor::StoreOutputs(const Dependencies& d) {
  const ir::Tensor& t = d.op.Visit(GetTensor{});
  const auto& consumers = relations_.consumers.at(t.id);
  if (consumers.empty() || !FeedsOutputNode(relations_, consumers)) return;

  const auto& slices = outputs[t.id];
  // All slices are checked before the first store, so this refusal emits nothing.
  for (const auto& slice : slices) {
    if (!std::holds_alternative<Buffer<DATA>>(slice.outs.at(0).buffer)) {
      throw std::logic_error("Expected previous outputs to be in data mem");
    }
  }
  const int32_t height = t.shape.shape.at(2), width = t.shape.shape.at(3);
  instructions::IdGen& ids = *emitter_.code().id_gen();
  for (size_t k = 0; k < slices.size(); ++k) {
    // The whole part the slice's buffer holds: a concatenated input may hold
    // more than the concatenation's tile, all of it the output's values.
    const Tile& held = slices[k].outs[0].dep.otile;
    instructions::StoreTile store;
    store.databuf = std::get<Buffer<DATA>>(slices[k].outs[0].buffer);
    // Slices are spaced by the full `arch_.channels` lanes, and the address starts at the held
    // tile's corner, matching the extents stored below.
    store.bufferAddr =
        SliceAddress(t.id, output_offsets_.at(t.id), static_cast<int32_t>(k), height, width,
                     arch_.channels, held.start_x, held.start_y, arch_.a_width);
    store.stride = width;
    store.h = held.Height();
    store.w = held.Width();
    store.id = ids.NewInstrId();
    store.batch = batch_;
    emitter_.EmitCached(store);
  }
}

}  // namespace ruvo::compile

// The upsampling and max-pool rules of the compile visitor: one instruction
// per piece of every input slice, each writing a new data buffer.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "virtual/compile/address_arithmetic.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/compile/shift_inside.h"
#include "virtual/compile/slice_location.h"

namespace ruvo::compile {
namespace {

using instructions::Buffer;
using instructions::DATA;

// Emits make(input buffer, the part of the input it holds, slice index) for
// every piece of every slice of `input` and registers the results, slice by
// slice, as `output`.
template <typename Make>
void MapPieces(std::map<std::string, std::vector<StructuredOutput>>& outputs,
               instructions::CachedCodeEmitter& emitter, const std::string& input,
               const std::string& output, const Dependencies& deps, Make make) {
  const auto& slices = outputs.at(input);
  auto& produced = outputs[output];
  for (size_t k = 0; k < slices.size(); ++k) {
    StructuredOutput s;
    for (const Output& piece : slices[k].outs) {
      const auto record = make(std::get<Buffer<DATA>>(piece.buffer), piece.dep.otile, static_cast<int32_t>(k));
      s.outs.push_back(Output{emitter.EmitCached(record), deps});
    }
    produced.push_back(std::move(s));
  }
}

}  // namespace

void CompileVisitor::operator()(const ir::Upsampling& n) {
  const UpsamplingParameters& table = params_.upsampling_params.at(n.output.id);
  const bool is_signed = n.input.type == ir::DataType::Int8;
  // The table is small: its entries are bounded by the side limits of its
  // record, so the products stay within int32.
  const Buffer<instructions::WEIGHT> param = emitter_.EmitLoadWeight(
      table.offset, (table.width_entries + table.height_entries) * table.entry_size / arch_.channels,
      batch_);
  const int32_t width_start = table.height_entries * table.entry_size / arch_.channels;
  instructions::IdGen& ids = *emitter_.code().id_gen();
  MapPieces(outputs, emitter_, n.input.id, n.output.id, deps_, [&](Buffer<DATA> in, const Tile& held, int32_t k) {
    instructions::Upsampling r;
    r.dest = ids.NewBuffer<DATA>();
    r.param_buf = param;
    r.in_buf = in;
    r.oH = deps_.otile.Height();
    r.oW = deps_.otile.Width();
    // Source rows and columns are found in whatever part the buffer holds.
    r.in_h = held.Height();
    r.in_stride = held.Width();
    r.dim_start_h = deps_.otile.start_y;
    r.dim_start_w = deps_.otile.start_x;
    r.dim_off_h = held.start_y;
    r.dim_off_w = held.start_x;
    r.scale_w_offset = width_start;
    r.location = SliceLocation(n.output, deps_, batch_, k);
    r.id = ids.NewInstrId();
    r.batch = batch_;
    r.signed_input = is_signed;
    return r;
  });
}

void CompileVisitor::operator()(const ir::MaxPool2d& n) {
  const bool is_signed = n.input.type == ir::DataType::Int8;
  instructions::IdGen& ids = *emitter_.code().id_gen();
  MapPieces(outputs, emitter_, n.input.id, n.output.id, deps_, [&](Buffer<DATA> in, const Tile& held, int32_t k) {
    instructions::RunMaxPool r;
    r.dest = ids.NewBuffer<DATA>();
    r.dbuf = in;
    r.toh = deps_.otile.Height();
    r.tow = deps_.otile.Width();
    r.tih = deps_.itile.Height();
    r.tiw = deps_.itile.Width();
    r.in_stride = held.Width();
    r.isub_off = ToInt32(ShiftInside(held, deps_.itile, n.output.id), "Input offset of layer " + n.output.id);
    r.tpad = deps_.pad_top;
    r.lpad = deps_.pad_left;
    r.ph = n.kernel_height;
    r.pw = n.kernel_width;
    r.ys = n.strides.h;
    r.xs = n.strides.w;
    r.acc = is_signed ? -128 : 0;  // pad positions take the type's smallest value
    r.signed_input = is_signed;
    r.location = SliceLocation(n.output, deps_, batch_, k);
    r.id = ids.NewInstrId();
    r.batch = batch_;
    return r;
  });
}

}  // namespace ruvo::compile

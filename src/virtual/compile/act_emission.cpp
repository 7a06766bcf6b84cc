// The act rules of the compile visitor: ActRegular and ActResidual, each in
// the plain and the olvet1 form. Per input channel slice one parameter load
// and one act instruction per accumulator sub-tile, the results merged into
// one data buffer with the small accumulator memory.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "virtual/compile/address_arithmetic.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/compile/shift_inside.h"

namespace ruvo::compile {
namespace {

using instructions::ACC;
using instructions::Buffer;
using instructions::DATA;

// Rows of one section of the parameter block, and whether the layer has it.
struct Section {
  int32_t rows;
  bool present;
};

// Row offset of each section from the start of the block, -1 when absent,
// and the rows of the block.
struct SectionLayout {
  std::vector<int32_t> offsets;
  int32_t rows = 0;
};

SectionLayout LayOut(const std::vector<Section>& sections) {
  SectionLayout layout;
  for (const Section& s : sections) {
    layout.offsets.push_back(s.present ? layout.rows : -1);
    if (s.present) layout.rows += s.rows;
  }
  return layout;
}

// What the residual records add over the regular ones.
struct ResidualOperand {
  Buffer<DATA> buffer;
  int32_t height;
  int32_t width;
  int32_t offset;
};

struct PlainRegular {
  using Node = ir::ActRegular;
  using Record = instructions::ActRegular;
  using Params = ActRegImpl;
  static const ActRegParameters& Of(const SubGraphParameters& p, const std::string& id) {
    return p.act_reg_params.at(id);
  }
  static std::vector<Section> Sections(const Params& q) {
    return {{4, q.bias_enable}, {8, q.act_enable}, {5, q.req0_enable}, {5, q.req1_enable}, {5, q.leaky_enable}};
  }
  static instructions::ActRegularImpl Impl(const Params& q, const SectionLayout& l) {
    instructions::ActRegularImpl impl;
    impl.input0_zp = q.input0_zp;
    impl.output0_zp = q.output0_zp;
    impl.input1_zp = q.input1_zp;
    impl.output1_zp = q.output1_zp;
    impl.bias_off = l.offsets[0];
    impl.act_off = l.offsets[1];
    impl.req0_off = l.offsets[2];
    impl.req1_off = l.offsets[3];
    impl.leaky_offset = l.offsets[4];
    return impl;
  }
};

struct Olvet1Regular {
  using Node = ir::ActRegular;
  using Record = instructions::ActRegular;
  using Params = ActRegOlvet1Impl;
  static const ActRegParameters& Of(const SubGraphParameters& p, const std::string& id) {
    return p.act_reg_params.at(id);
  }
  static std::vector<Section> Sections(const Params& q) {
    return {{4, q.bias_enable}, {8, q.act_enable}, {5, q.req_enable}, {5, q.leaky_enable}};
  }
  static instructions::ActRegularOlvet1Impl Impl(const Params& q, const SectionLayout& l) {
    instructions::ActRegularOlvet1Impl impl;
    impl.input_zp = q.input_zp;
    impl.output_zp = q.output_zp;
    impl.bias_off = l.offsets[0];
    impl.act_off = l.offsets[1];
    impl.req_off = l.offsets[2];
    impl.leaky_offset = l.offsets[3];
    return impl;
  }
};

struct PlainResidual {
  using Node = ir::ActResidual;
  using Record = instructions::ActResidual;
  using Params = ActResImpl;
  static const ActResParameters& Of(const SubGraphParameters& p, const std::string& id) {
    return p.act_res_params.at(id);
  }
  static std::vector<Section> Sections(const Params& q) {
    return {{4, true}, {8, q.act_enable}, {5, true}, {5, true}, {5, true}, {5, q.leaky_enable}};
  }
  static instructions::ActResidualImpl Impl(const Params& q, const SectionLayout& l) {
    instructions::ActResidualImpl impl;
    impl.i0zp = q.input0_zp;
    impl.output0_zp = q.output0_zp;
    impl.i1zp = q.input1_zp;
    impl.output1_zp = q.output1_zp;
    impl.i2zp = q.input2_zp;
    impl.output2_zp = q.output2_zp;
    impl.b0_off = l.offsets[0];
    impl.act0_off = l.offsets[1];
    impl.req0_off = l.offsets[2];
    impl.req1_off = l.offsets[3];
    impl.req2_off = l.offsets[4];
    impl.leaky_offset = l.offsets[5];
    return impl;
  }
};

struct Olvet1Residual {
  using Node = ir::ActResidual;
  using Record = instructions::ActResidual;
  using Params = ActResOlvet1Impl;
  static const ActResParameters& Of(const SubGraphParameters& p, const std::string& id) {
    return p.act_res_params.at(id);
  }
  static std::vector<Section> Sections(const Params& q) {
    return {{4, true}, {8, q.act_enable}, {5, true}, {5, true}, {5, q.leaky_enable}};
  }
  static instructions::ActResidualOlvet1Impl Impl(const Params& q, const SectionLayout& l) {
    instructions::ActResidualOlvet1Impl impl;
    impl.i0zp = q.input0_zp;
    impl.output0_zp = q.output0_zp;
    impl.i1zp = q.input1_zp;
    impl.output1_zp = q.output1_zp;
    impl.b0_off = l.offsets[0];
    impl.act0_off = l.offsets[1];
    impl.req0_off = l.offsets[2];
    impl.req1_off = l.offsets[3];
    impl.leaky_offset = l.offsets[4];
    return impl;
  }
};

const ir::Tensor& AccumulatorInput(const ir::ActRegular& n) { return n.input; }
const ir::Tensor& AccumulatorInput(const ir::ActResidual& n) { return n.input0; }

// Without the small accumulator memory a slice keeps one act result, so
// the tile must be one sub-tile; a slice made by no convolution has none.
void RequireAccumulatorSlices(const std::string& layer, const std::string& input,
                              const std::vector<StructuredOutput>& slices, const CCfg& ccfg) {
  for (size_t k = 0; k < slices.size(); ++k) {
    const StructuredOutput& s = slices[k];
    if (s.tile_maps.empty() || s.outs.empty()) {
      throw std::logic_error("Act layer " + layer + " expects accumulators from a " +
                             "convolution, but slice " + std::to_string(k) + " of " + input +
                             " has no accumulator sub-tiles");
    }
    if (!ccfg.use_small_acc_mem && s.outs.size() > 1) {
      throw std::logic_error(
          "Act layer " + layer +
          " keeps one sub-tile per slice without use_small_acc_mem, "
          "but slice " +
          std::to_string(k) + " of " + input + " has " + std::to_string(s.outs.size()) +
          " (max_acc_tile_height " + std::to_string(static_cast<int>(ccfg.max_acc_tile_height)) +
          ", max_acc_tile_width " + std::to_string(static_cast<int>(ccfg.max_acc_tile_width)) +
          "): set use_small_acc_mem or raise the accumulator tile limits to the tile size");
    }
  }
}

// The act of one accumulator sub-tile: its operands and sizes, the
// parameter layout of the form and where its result lies in the tensor.
// residual is the second operand's slice for the residual forms.
template <typename Form, typename Act, typename Params>
typename Form::Record ActRecord(const Act& n, const Params& p, const SectionLayout& layout,
                                const TileMap& m, const Output* residual, const Dependencies& deps,
                                int32_t batch) {
  const typename Form::Params& q = std::get<typename Form::Params>(p.impl);
  typename Form::Record r;
  auto impl = Form::Impl(q, layout);
  if constexpr (std::is_same_v<Act, ir::ActResidual>) {
    r.i1_buf = std::get<Buffer<DATA>>(residual->buffer);
    impl.i1h = residual->dep.otile.Height();
    impl.i1w = residual->dep.otile.Width();
    // Per slice: the parts of a concatenation keep their producers'
    // tiles, which differ where another reader of one needed more.
    impl.input1_offset =
        static_cast<int32_t>(ShiftInside(residual->dep.otile, deps.otile, n.output.id));
    impl.res_in_sub_off = impl.i1w * m.out_tile.start_y + m.out_tile.start_x;
    impl.add_before_act = n.add_before_act;
    r.i0h = m.out_tile.Height();
    r.i0w = m.out_tile.Width();
  } else {
    r.i0H = m.out_tile.Height();
    r.i0W = m.out_tile.Width();
  }
  impl.activationType = p.activation_type;
  impl.signed_output = n.output.type == ir::DataType::Int8;
  r.impl = impl;
  r.location.tensor = n.output;
  r.location.deps = deps;
  r.location.batch = batch;
  r.location.y_offset = m.first_row;
  r.location.x_offset = m.first_col;
  r.batch = batch;
  r.out_stride = deps.otile.Width();
  r.osub_off = m.osub_off;
  return r;
}

// A merge assembles its sub-tiles in its own storage, so a sub-tile the
// cache hands back lies in the earlier merge already. When another
// sub-tile is new (a zero start is never cached), the merge is new too
// and gets copies of its own.
template <typename Record>
void CopyCachedSubTiles(instructions::CachedCodeEmitter& emitter,
                        const std::vector<Record>& records, std::vector<Buffer<DATA>>& results) {
  const auto cached = [&](size_t i) { return results[i] != records[i].dest; };
  bool fresh = false;
  for (size_t i = 0; i < results.size(); ++i) fresh = fresh || !cached(i);
  for (size_t i = 0; fresh && i < results.size(); ++i) {
    if (cached(i)) {
      emitter.code().insertAt(records[i], emitter.code().end());
      results[i] = records[i].dest;
    }
  }
}

}  // namespace

template <typename Form, typename Act>
void CompileVisitor::CompileAct(const Act& n) {
  const auto& p = Form::Of(params_, n.output.id);
  const typename Form::Params& q = std::get<typename Form::Params>(p.impl);
  const SectionLayout layout = LayOut(Form::Sections(q));
  const std::string& input = AccumulatorInput(n).id;
  const auto& slices = outputs.at(input);
  const std::vector<StructuredOutput>* residual_slices = nullptr;
  if constexpr (std::is_same_v<Act, ir::ActResidual>) residual_slices = &outputs.at(n.input1.id);
  RequireAccumulatorSlices(n.output.id, input, slices, ccfg_);

  const bool merge = ccfg_.use_small_acc_mem;
  instructions::IdGen& ids = *emitter_.code().id_gen();
  const std::string what = "Parameter address of layer " + n.output.id;
  auto& produced = outputs[n.output.id];
  for (size_t k = 0; k < slices.size(); ++k) {
    const StructuredOutput& s = slices[k];
    const int32_t param_addr =
        ToInt32(MulAdd(static_cast<int64_t>(k), q.group_size, p.offset, what), what);
    std::vector<Buffer<DATA>> results;
    std::vector<typename Form::Record> records;
    for (size_t i = 0; i < s.outs.size(); ++i) {
      const Buffer<instructions::WEIGHT> params = emitter_.EmitLoadWeight(param_addr, layout.rows, batch_);
      const TileMap& m = s.tile_maps[0].at(i);
      const Buffer<ACC> acc = std::get<Buffer<ACC>>(s.outs[i].buffer);
      const Output* residual =
          residual_slices != nullptr ? &residual_slices->at(k).outs.at(0) : nullptr;
      typename Form::Record r = ActRecord<Form>(n, p, layout, m, residual, deps_, batch_);
      r.dest = ids.NewBuffer<DATA>();
      r.param_buf = params;
      r.i0_buf = acc;
      r.location.channel_block = static_cast<int32_t>(k);
      r.id = ids.NewInstrId();
      records.push_back(r);
      results.push_back(emitter_.EmitCached(r));
    }
    if (merge) CopyCachedSubTiles(emitter_, records, results);
    const Buffer<DATA> result =
        merge ? emitter_.EmitMergeSubTiles(results, s.oh, s.ow, batch_) : results.front();
    produced.push_back({{Output{result, deps_}}, {}, 0, 0});
  }
}

void CompileVisitor::operator()(const ir::ActRegular& n) { CompileAct<PlainRegular>(n); }
void CompileVisitor::operator()(const ir::ActResidual& n) { CompileAct<PlainResidual>(n); }
void CompileVisitorOlvet1::operator()(const ir::ActRegular& n) { CompileAct<Olvet1Regular>(n); }
void CompileVisitorOlvet1::operator()(const ir::ActResidual& n) { CompileAct<Olvet1Residual>(n); }

}  // namespace ruvo::compile

/*
 * Expands virtual instructions into the lowered set, in program order. An activation becomes
 * setups for bias, activation function and requantization, followed by a pipeline run; an
 * upsampling becomes two scale setups and a run; spills and fills become tile stores and loads
 * with their slot addresses filled in. Records that the lowered set also knows pass through with
 * their id. Whatever is emitted inherits the unit of the virtual instruction it came from, and new
 * ids are drawn from the generator of the input code.
 */
#include "virtual/passes/pass_lower.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "ir/internal_check.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

using namespace instructions;  // NOLINT: the records of both sets

// A section offset of -1 marks a stage left unused.
int32_t Enabled(int32_t offset) { return offset >= 0 ? 1 : 0; }
// Replaces the unused marker by row 0. Row gives 0 for both -1 and 0, so where a record has an
// enable flag, that flag is what tells the two apart: Enabled gives 0 for -1 and 1 for 0.
int32_t Row(int32_t offset) { return offset >= 0 ? offset : 0; }

// Turns one instruction at a time into appended output. It keeps references to the offset map, the
// unit map and the architecture, which must therefore outlive it.
class Lowering {
 public:
  Lowering(const std::map<Buffer<SPILL>, int32_t>& spill_offsets,
           const std::map<InstrId, Unit>& units, const vyn::Arch& arch,
           std::shared_ptr<IdGen> id_gen)
      : spill_offsets_(spill_offsets), units_(units), arch_(arch), result_{CodeEmitter<LoweredInstruction>(std::move(id_gen)), {}} {}

  void Lower(const VirtualInstruction& instruction) {
    // Overload resolution picks the expansion: a record with its own LowerRecord goes there, and
    // the rest fall to the template.
    std::visit([this](const auto& record) { LowerRecord(record); }, instruction);
  }

  // Moves the result out, so it has to be the last call on the object.
  LoweredCode Take() { return std::move(result_); }

 private:
  template <class Record>
  void LowerRecord(const Record& r) {
    // Decided at compile time per record type. A new virtual record without an overload of its own
    // still compiles: it passes through if LoweredInstruction can be built from it, and otherwise
    // fails the check when one is met.
    if constexpr (std::is_constructible_v<LoweredInstruction, Record>) {
      Emit(r.id, r);
    } else {
      RUVO_CHECK(false) << "all dummies should have been removed by merge by now";
    }
  }

  void LowerRecord(const ActRegular& a) {
    // Bias setup has the same form for both kinds of act unit, so it is emitted before the visit
    // splits them.
    Emit(a.id, BiasSetup(a, BiasOffset(a.impl)));
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          if constexpr (std::is_same_v<T, ActRegularImpl>) {
            // The setups must precede the run they configure. This branch serves the general unit,
            // whose activation and requantize records carry no enable flag, so an unused stage
            // shows up as row 0.
            Emit(a.id, ActSetup(a, ActivationSetupImpl{i.activationType, Row(i.act_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{0, i.input0_zp, i.output0_zp,
                                                      Row(i.req0_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{1, i.input1_zp, i.output1_zp,
                                                      Row(i.req1_off)}));
            // The leaky entry has its own row but shares the zero points of entry 0, as both apply
            // to the first input.
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{2, i.input0_zp, i.output0_zp,
                                                      Row(i.leaky_offset)}));
            // Entry 3 takes the parameters of the third requantize in ActResidual. A regular
            // activation has none, so it is written as zeros with weight buffer 0, and both kinds
            // of activation set the same four entries.
            Emit(a.id, Requantize(a, Buffer<WEIGHT>{0}, RequantizeSetupImpl{3, 0, 0, 0}));
            Emit(a.id, Pipeline(a, a.i0H, a.i0W, 3, i.signed_output));
          } else {
            // The olvet1 records state explicitly whether a stage is in use: an act_off of -1 goes
            // out as flag 0 with row 0, an act_off of 0 as flag 1 with row 0.
            Emit(a.id, ActSetup(a, ActivationSetupOlvet1Impl{Enabled(i.act_off),
                                                             i.activationType,
                                                             Row(i.act_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupOlvet1Impl{0, Enabled(i.req_off), i.input_zp,
                                                            i.output_zp, Row(i.req_off)}));
            // Entry 1 belongs to the residual input, which is missing here, so it is emitted
            // disabled.
            Emit(a.id,
                 Requantize(a, Buffer<WEIGHT>{0}, RequantizeSetupOlvet1Impl{1, 0, 0, 0, 0}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupOlvet1Impl{2, Enabled(i.leaky_offset),
                                                            i.input_zp, i.output_zp,
                                                            Row(i.leaky_offset)}));
            Emit(a.id, Pipeline(a, a.i0H, a.i0W, 1, i.signed_output));
          }
        },
        a.impl);
  }

  void LowerRecord(const ActResidual& a) {
    Emit(a.id, BiasSetup(a, BiasOffset(a.impl)));
    std::visit(
        [&](const auto& i) {
          using T = std::decay_t<decltype(i)>;
          // Declared ahead of the branches because they differ in setups and pattern, while the
          // residual fields added afterwards are common to both.
          RunPipeline run;
          if constexpr (std::is_same_v<T, ActResidualImpl>) {
            Emit(a.id, ActSetup(a, ActivationSetupImpl{i.activationType, Row(i.act0_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{0, i.i0zp, i.output0_zp, Row(i.req0_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{1, i.i1zp, i.output1_zp, Row(i.req1_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{2, i.i0zp, i.output0_zp,
                                                      Row(i.leaky_offset)}));
            // Here entry 3 is in use, with zero points and a row of its own, apart from those of
            // the two inputs.
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupImpl{3, i.i2zp, i.output2_zp, Row(i.req2_off)}));
            // The pattern is the one field through which add_before_act reaches the lowered code:
            // 7 when set and 15 when not, against 2 and 3 on olvet1.
            run = Pipeline(a, a.i0h, a.i0w, i.add_before_act ? 7 : 15, i.signed_output);
          } else {
            Emit(a.id, ActSetup(a, ActivationSetupOlvet1Impl{Enabled(i.act0_off),
                                                             i.activationType,
                                                             Row(i.act0_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupOlvet1Impl{0, Enabled(i.req0_off), i.i0zp,
                                                            i.output0_zp, Row(i.req0_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupOlvet1Impl{1, Enabled(i.req1_off), i.i1zp,
                                                            i.output1_zp, Row(i.req1_off)}));
            Emit(a.id, Requantize(a, a.param_buf,
                                  RequantizeSetupOlvet1Impl{2, Enabled(i.leaky_offset), i.i0zp,
                                                            i.output0_zp, Row(i.leaky_offset)}));
            run = Pipeline(a, a.i0h, a.i0w, i.add_before_act ? 2 : 3, i.signed_output);
          }
          // Pipeline has set input1 to the zero buffer. These fields replace it with the real
          // residual and must be set before Emit, which stores the instruction.
          run.input1 = a.i1_buf;
          run.i1H = i.i1h;
          run.i1W = i.i1w;
          run.input1_offset = i.input1_offset;
          run.res_in_sub_off = i.res_in_sub_off;
          Emit(a.id, run);
        },
        a.impl);
  }

  void LowerRecord(const Upsampling& u) {
    // Width (dim_sel 0) and height (dim_sel 1) are set up separately, both before the run that
    // uses them. They share one parameter buffer, where the height data starts at offset 0 and the
    // width data at scale_w_offset.
    Emit(u.id, ScaleSetup{.buf = u.param_buf, .dim_sel = 0, .dim_start = u.dim_start_w,
                          .dim_size = u.oW, .dim_off = u.dim_off_w, .offset = u.scale_w_offset,
                          .id = NewId(), .batch = u.batch});
    Emit(u.id, ScaleSetup{.buf = u.param_buf, .dim_sel = 1, .dim_start = u.dim_start_h,
                          .dim_size = u.oH, .dim_off = u.dim_off_h, .offset = 0,
                          .id = NewId(), .batch = u.batch});
    Emit(u.id, RunScale{.dest = u.dest, .input = u.in_buf, .oH = u.oH, .oW = u.oW,
                        .in_stride = u.in_stride, .location = u.location, .id = NewId(),
                        .batch = u.batch, .signed_input = u.signed_input,
                        .duplicates = u.duplicates});
  }

  void LowerRecord(const SpillTile& s) {
    // The slot's offset becomes the store address, and a buffer without an entry in the map throws
    // std::out_of_range. With the stride equal to the width, rows are stored without gaps.
    Emit(s.id, StoreTile{.databuf = s.databuf, .bufferAddr = spill_offsets_.at(s.dest_buf),
                         .h = s.h, .w = s.w, .stride = s.w, .location = s.location,
                         .is_spill = true, .id = NewId(), .batch = s.batch});
  }

  // A fill may read part of a slot: every channel plane of the slot is
  // offset pixels long, the fill reads stride of them from offset on. The
  // load adds addr_offset pixels per channel to addr, so addr is put back by
  // (channels - 1) planes' worth; a whole fill (offset 0) reads the slot.
  void LowerRecord(const FillTile& f) {
    // Computed in 64 bits so that the range check sees the true sum instead of an overflowed one.
    // With 32 channels, a slot at 1000 and an offset of 5, the address is 1000 + 31 * 5 = 1155.
    const int64_t addr = int64_t{spill_offsets_.at(f.spill)} +
                         int64_t{arch_.channels - 1} * f.offset;
    if (addr < std::numeric_limits<int32_t>::min() ||
        addr > std::numeric_limits<int32_t>::max()) {
      throw std::overflow_error("Error: fill address beyond 32 bits");
    }
    // A stride of 0 stands for a fill without a stride of its own, so the tile width is used
    // instead. row_width receives the raw value, which keeps that 0 visible to later stages.
    Emit(f.id, LoadTile{.dest = f.dest, .addr = static_cast<int32_t>(addr), .h = f.h, .w = f.w,
                        .d = arch_.channels, .stride = f.stride != 0 ? f.stride : f.w,
                        .is_fill = true, .duplicate = false, .id = NewId(), .batch = f.batch,
                        .row_width = f.stride, .addr_offset = f.offset});
  }

  template <class Impl>
  static int32_t BiasOffset(const Impl& impl) {
    return std::visit(
        [](const auto& i) {
          // Implementations name the bias row either bias_off or b0_off. The choice is made at
          // compile time, so a type with neither name does not compile.
          if constexpr (requires { i.bias_off; }) {
            return i.bias_off;
          } else {
            return i.b0_off;
          }
        },
        impl);
  }

  template <class Act>
  BiasAddSetup BiasSetup(const Act& a, int32_t bias_off) {
    return BiasAddSetup{.enable = Enabled(bias_off), .buf = a.param_buf, .off = Row(bias_off),
                        .id = NewId(), .batch = a.batch};
  }

  template <class Act, class Impl>
  ActivationSetup ActSetup(const Act& a, const Impl& impl) {
    return ActivationSetup{.buf = a.param_buf, .id = NewId(), .batch = a.batch, .impl = impl};
  }

  template <class Act, class Impl>
  RequantizeSetup Requantize(const Act& a, Buffer<WEIGHT> buf, const Impl& impl) {
    // The buffer is a separate argument because unused entries pass weight buffer 0 instead of the
    // activation's parameter buffer.
    return RequantizeSetup{.buf = buf, .id = NewId(), .batch = a.batch, .impl = impl};
  }

  // Without a residual input; ActResidual fills it in.
  template <class Act>
  RunPipeline Pipeline(const Act& a, int32_t height, int32_t width, int32_t pattern,
                       bool signed_output) {
    // The zero buffer stands in for the second input, so a regular activation can emit the result
    // as it is.
    return RunPipeline{.dest = a.dest, .input0 = a.i0_buf, .input1 = buffer::D_ZERO_BUFFER,
                       .pattern = pattern, .i0H = height, .i0W = width,
                       .location = a.location, .id = NewId(), .batch = a.batch,
                       .signed_output = signed_output, .out_stride = a.out_stride,
                       .osub_off = a.osub_off, .dup = a.duplicates};
  }

  // The generator is shared with the input code, so new ids stay distinct from those that
  // passed-through records keep.
  InstrId NewId() { return result_.code.id_gen()->NewInstrId(); }

  void Emit(InstrId source, const LoweredInstruction& lowered) {
    // `source` is the virtual instruction's id and must have a unit, or `at` throws
    // std::out_of_range. One source may yield many lowered ids, which all get that unit.
    result_.units.emplace(GetId(lowered), units_.at(source));
    result_.code.insertAt(lowered, result_.code.end());
  }

  const std::map<Buffer<SPILL>, int32_t>& spill_offsets_;
  const std::map<InstrId, Unit>& units_;
  const vyn::Arch& arch_;
  LoweredCode result_;
};

}  // namespace

LoweredCode PassLower(const CodeEmitter<VirtualInstruction>& code,
                      const std::map<Buffer<SPILL>, int32_t>& spill_offsets,
                      const std::map<InstrId, Unit>& units, const vyn::Arch& arch) {
  Lowering lowering(spill_offsets, units, arch, code.id_gen());
  // Appending in input order keeps the setups of one activation directly ahead of its run, with
  // nothing from another instruction in between.
  for (auto it = code.begin(); it != code.end(); ++it) lowering.Lower(code(*it));
  return lowering.Take();
}

}  // namespace ruvo::compile

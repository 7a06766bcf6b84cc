#pragma once
// Turns the synchronised lowered code of one sub-function into per-unit
// instruction lists of one instruction set. The rules are the same for both
// sets; a traits type names what differs (record types, the setups'
// parameter form, the file that reports a broken chain). T is the set's
// instruction variant (for the encoder) or sim::SimInstruction (for the
// simulator, which keeps debug locations).

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "artefact/sim_function.h"
#include "artefact/sync_instruction.h"
#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"
#include "virtual/params/depthwise_dilation_params.h"
#include "virtual/params/small_channels_params.h"
#include "virtual/scheduling/physical_buffer.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/basic_instructions.h"
#include "vyn/sim_instruction.h"

namespace ruvo::compile {

using Placement = std::map<buffer::XBuf, PhysicalBuffer>;
using UnitMap = std::map<instructions::InstrId, Unit>;

// A lowered record in the other instruction set's form.
struct UnexpectedIndex : std::bad_variant_access {
  const char* what() const noexcept override { return "Unexpected index"; }
};

template <class Traits, class T>
class BasicTranslator {
 public:
  using Set = typename Traits::Set;
  using IpUnit = vyn::BasicUnit<Set>;
  using IpMem = vyn::BasicMem<Set>;
  using Sema = vyn::BasicSema<Set>;
  using SemaMap = vyn::BasicSemaMap<Set>;
  using Output = std::map<IpUnit, std::vector<T>>;

  BasicTranslator(const vyn::Arch& arch, const std::vector<sync::SyncInstruction>& code,
                  const Placement& buffers, const UnitMap& units)
      : arch_(arch), code_(code), buffers_(buffers), units_(units) {}

  // Throws what the rules throw; records made before a failure are dropped
  // with the translator.
  // A chained convolution whose link kind is none of the four (a schedule
  // loaded from a file may say so) throws std::invalid_argument "Unhandled
  // interconnect mode" naming it, before anything is translated.
  Output DoIt() {
    for (const auto& s : code_) CheckInterconnectMode(s.instruction);
    for (const auto& s : code_) {
      if (s.instruction.valueless_by_exception()) throw UnexpectedIndex();
      std::visit([&](const auto& instruction) { Add(instruction, s.flags); }, s.instruction);
    }
    return std::move(out_);
  }

  // Only the undilated, full-channel form reads the link kind.
  static void CheckInterconnectMode(const instructions::LoweredInstruction& instruction) {
    const auto* in = std::get_if<instructions::Convolution>(&instruction);
    if (in == nullptr || in->dil_h != 1 || in->dil_w != 1 || in->is_small) return;
    if (!in->reduct_prev && !in->reduct_next) return;
    using IT = instructions::InterconnectType;
    switch (in->interconnect_type) {
      case IT::SharedData:
      case IT::SharedWeight:
      case IT::WideInput:
      case IT::WideKernel:
        return;
      case IT::None:
        break;
    }
    throw std::invalid_argument("Unhandled interconnect mode " +
                                std::to_string(static_cast<int32_t>(in->interconnect_type)) +
                                " of chained convolution " + instructions::to_string(in->id));
  }

  static vyn::Mod Translate(Module module) {
    switch (module) {
      case Module::LOAD_WEIGHT: return vyn::Mod::LoadWeight;
      case Module::LOAD_TILE: return vyn::Mod::LoadTile;
      case Module::STORE_TILE: return vyn::Mod::StoreTile;
      case Module::CONVOLUTION: return vyn::Mod::Convolution;
      case Module::DW_CONVOLUTION: return vyn::Mod::DepthwiseConv;
      case Module::ACT: return vyn::Mod::Act;
      case Module::MERGE_SUB_TILES:
        throw std::runtime_error("Found unsupported translated module MERGE");
    }
    throw std::runtime_error("Unknown Module found when translating to IP");
  }

  static IpUnit TranslateUnit(Unit unit) {
    return IpUnit{Translate(unit.type), static_cast<uint32_t>(unit.id)};
  }

  // Wait keys: the peer signals, the own unit waits.
  static SemaMap TranslateDecs(const std::map<sync::SemaKey, bool>& decs) {
    SemaMap result;
    for (const auto& [key, set] : decs) {
      const auto& [mem, own, peer, kind] = key;
      result[Sema{TranslateUnit(peer), TranslateUnit(own), IpMem{mem.type, mem.index}, kind}] = set;
    }
    return result;
  }

  // Signal keys: the own unit signals, the peer waits.
  static SemaMap TranslateIncs(const std::map<sync::SemaKey, bool>& incs) {
    SemaMap result;
    for (const auto& [key, set] : incs) {
      const auto& [mem, own, peer, kind] = key;
      result[Sema{TranslateUnit(own), TranslateUnit(peer), IpMem{mem.type, mem.index}, kind}] = set;
    }
    return result;
  }

 private:
  template <class Record>
  void Enqueue(const IpUnit& unit, Record record, const debug::Location& location) {
    auto& list = out_[unit];
    if constexpr (std::is_same_v<T, sim::SimInstruction>) {
      list.push_back(T{sim::SimRecord(std::in_place_type<Record>, std::move(record)), location});
    } else {
      list.push_back(T(std::in_place_type<Record>, std::move(record)));
    }
  }

  // The common last steps of a one-record rule.
  template <class Record, class Lowered>
  void Finish(Record record, const Lowered& in, const sync::SyncFlags& flags,
              const debug::Location& location = {}) {
    record.decs = TranslateDecs(flags.decs);
    record.incs = TranslateIncs(flags.incs);
    Enqueue(TranslateUnit(units_.at(in.id)), std::move(record), location);
  }

  template <class Kind>
  uint32_t Addr(buffer::Buffer<Kind> buf) const {
    return static_cast<uint32_t>(buffers_.at(buffer::XBuf(buf)).offset);
  }
  // Address sums wrap like the 32-bit fields they land in.
  template <class Kind>
  uint32_t Addr(buffer::Buffer<Kind> buf, int64_t offset) const {
    return static_cast<uint32_t>(Addr(buf) + static_cast<uint64_t>(offset));
  }
  uint32_t ParamAddr(buffer::Buffer<buffer::WEIGHT> buf, int32_t off) const {
    return buf.id == 0 ? 0 : Addr(buf, off);
  }
  template <class Kind>
  vyn::AddressList AddrList(buffer::Buffer<Kind> first,
                            const std::vector<buffer::Buffer<Kind>>& more, int64_t offset) const {
    vyn::AddressList list{Addr(first, offset)};
    for (const auto& d : more) list.push_back(Addr(d, offset));
    return list;
  }

  template <class Params, class Variant>
  static const Params& ParamsOf(const Variant& impl) {
    if (const auto* p = std::get_if<Params>(&impl)) return *p;
    throw UnexpectedIndex();
  }

  void Add(const instructions::LoadWeight& in, const sync::SyncFlags& flags) {
    vyn::BasicLoadWeight<Set> r;
    r.dest_addr = AddrList(in.dest, in.duplicates, 0);
    r.ddr_offset = static_cast<uint32_t>(in.buff_addr);
    r.count = static_cast<uint32_t>(in.count);
    Finish(std::move(r), in, flags);
  }

  void Add(const instructions::LoadTile& in, const sync::SyncFlags& flags) {
    vyn::BasicLoadTile<Set> r;
    r.local_addr = AddrList(in.dest, in.duplicates, in.addr_offset);
    r.ddr_offset = static_cast<uint32_t>(static_cast<int64_t>(in.addr) + in.addr_offset);
    r.tile_height = static_cast<uint32_t>(in.h);
    r.tile_width = static_cast<uint32_t>(in.w);
    r.tile_depth = static_cast<uint32_t>(in.d);
    r.local_stride = static_cast<uint32_t>(in.row_width);
    r.stride = static_cast<uint32_t>(in.stride);
    r.duplicate = in.duplicate;
    debug::Location location = in.location;
    location.id = static_cast<int64_t>(in.id.value);
    Finish(std::move(r), in, flags, location);
  }

  void Add(const instructions::StoreTile& in, const sync::SyncFlags& flags) {
    vyn::BasicStoreTile<Set> r;
    r.local_addr = Addr(in.databuf);
    r.ddr_offset = static_cast<uint32_t>(in.bufferAddr);
    r.tile_height = static_cast<uint32_t>(in.h);
    r.tile_width = static_cast<uint32_t>(in.w);
    r.stride = static_cast<uint32_t>(in.stride);
    Finish(std::move(r), in, flags);
  }

  void Add(const instructions::BiasAddSetup& in, const sync::SyncFlags& flags) {
    vyn::BasicBiasAddSetup<Set> r;
    r.enable_flag = in.enable != 0;
    r.weight_addr = ParamAddr(in.buf, in.off);
    Finish(std::move(r), in, flags);
  }

  void Add(const instructions::ActivationSetup& in, const sync::SyncFlags& flags) {
    const auto& p = ParamsOf<typename Traits::ActivationParams>(in.impl);
    Finish(Traits::Activation(p, ParamAddr(in.buf, p.off)), in, flags);
  }

  void Add(const instructions::RequantizeSetup& in, const sync::SyncFlags& flags) {
    const auto& p = ParamsOf<typename Traits::RequantizeParams>(in.impl);
    Finish(Traits::Requantize(p, ParamAddr(in.buf, p.off)), in, flags);
  }

  void Add(const instructions::ScaleSetup& in, const sync::SyncFlags& flags) {
    vyn::BasicScaleSetup<Set> r;
    r.weight_addr = Addr(in.buf, in.offset);
    r.dimension_selector = in.dim_sel;
    r.dimension_start = in.dim_start;
    r.dimension_size = in.dim_size;
    r.dimension_offset = in.dim_off;
    Finish(std::move(r), in, flags);
  }

  void Add(const instructions::RunPipeline& in, const sync::SyncFlags& flags) {
    vyn::BasicRunPipeline<Set> r;
    r.pattern_selector = static_cast<uint32_t>(in.pattern);
    r.output_addr = AddrList(in.dest, in.dup, in.osub_off);
    r.output_stride = static_cast<uint32_t>(in.out_stride);
    r.input0_addr = Addr(in.input0);
    r.input0_height = static_cast<uint32_t>(in.i0H);
    r.input0_width = static_cast<uint32_t>(in.i0W);
    r.input1_addr = in.input1.id == 0
                        ? 0
                        : Addr(in.input1, static_cast<int64_t>(in.input1_offset) + in.res_in_sub_off);
    r.input1_height = static_cast<uint32_t>(in.i1H);
    r.input1_width = static_cast<uint32_t>(in.i1W);
    r.signed_output = in.signed_output;
    Finish(std::move(r), in, flags, in.location);
  }

  void Add(const instructions::RunScale& in, const sync::SyncFlags& flags) {
    vyn::BasicRunScale<Set> r;
    r.output_addr = AddrList(in.dest, in.duplicates, 0);
    r.output_height = static_cast<uint32_t>(in.oH);
    r.output_width = static_cast<uint32_t>(in.oW);
    r.input_addr = Addr(in.input);
    r.input_stride = static_cast<uint32_t>(in.in_stride);
    r.signed_input = in.signed_input;
    Finish(std::move(r), in, flags, in.location);
  }

  void Add(const instructions::RunMaxPool& in, const sync::SyncFlags& flags) {
    vyn::BasicRunMaxPool<Set> r;
    r.output_addr = AddrList(in.dest, in.duplicates, 0);
    r.output_height = static_cast<uint32_t>(in.toh);
    r.output_width = static_cast<uint32_t>(in.tow);
    r.input_addr = Addr(in.dbuf, in.isub_off);
    r.input_height = static_cast<uint32_t>(in.tih);
    r.input_width = static_cast<uint32_t>(in.tiw);
    r.input_stride = static_cast<uint32_t>(in.in_stride);
    r.top_pad = static_cast<uint32_t>(in.tpad);
    r.left_pad = static_cast<uint32_t>(in.lpad);
    r.pool_height = static_cast<uint32_t>(in.ph);
    r.pool_width = static_cast<uint32_t>(in.pw);
    r.x_stride = static_cast<uint32_t>(in.xs);
    r.y_stride = static_cast<uint32_t>(in.ys);
    r.pad_value = static_cast<uint32_t>(in.acc);
    r.signed_input = in.signed_input;
    Finish(std::move(r), in, flags, in.location);
  }

  void Add(const instructions::MergeSubTiles&, const sync::SyncFlags&) {}

  // The fields every piece of a lowered convolution shares with it.
  template <class Record, class Lowered>
  static void SetScan(Record& r, const Lowered& in) {
    r.output_width = static_cast<uint32_t>(in.tow);
    r.input_stride = static_cast<uint32_t>(in.inStride);
    r.x_stride = static_cast<uint32_t>(in.xs);
    r.y_stride = static_cast<uint32_t>(in.ys);
    r.zero_point = static_cast<uint32_t>(in.zero_point);
    r.signed_input = in.signed_input;
  }

  // The kernel rows from dy and columns s to e of the dilated kernel, read
  // from the part of the input tile they reach. Only the dilated pieces trim
  // the bottom and right rows that no output reads through them.
  template <class Record, class Lowered>
  Record Piece(const Lowered& in, int64_t dy, int64_t s, int64_t e, bool trim_far_side) const {
    Record r;
    const int64_t skip_rows = std::max<int64_t>(0, dy - in.tpad);
    const int64_t skip_cols = std::max<int64_t>(0, s - in.lpad);
    r.top_pad = static_cast<uint32_t>(std::max<int64_t>(0, in.tpad - dy));
    r.left_pad = static_cast<uint32_t>(std::max<int64_t>(0, in.lpad - s));
    r.input_addr = Addr(in.data_buf, in.isub_off + skip_rows * in.inStride + skip_cols);
    int64_t rows = in.tih - skip_rows;
    int64_t cols = in.tiw - skip_cols;
    if (trim_far_side) {
      const int64_t last_row = int64_t{in.tih} + in.tpad - int64_t{in.toh - 1} * in.ys - 1;
      const int64_t last_col = int64_t{in.tiw} + in.lpad - int64_t{in.tow - 1} * in.xs - 1;
      rows -= std::max<int64_t>(0, last_row - dy);
      cols -= std::max<int64_t>(0, last_col - e);
    }
    r.input_height = static_cast<uint32_t>(std::max<int64_t>(0, rows));
    r.input_width = static_cast<uint32_t>(std::max<int64_t>(0, cols));
    r.output_addr = Addr(in.dest);
    r.output_height = static_cast<uint32_t>(in.toh);
    SetScan(r, in);
    return r;
  }

  // Puts the records of one instruction on its unit: the first waits, the
  // last signals, every other carries the same keys unset, and all but the
  // first accumulate. An instruction of no record would drop its semaphores
  // and leave its peers waiting, so it is refused.
  template <class Lowered, class MakeRecord>
  void AddPieces(const Lowered& in, const sync::SyncFlags& flags, int64_t count,
                 MakeRecord make_record) {
    if (count <= 0) {
      throw std::logic_error("Convolution " + instructions::to_string(in.id) +
                             " translates into no instruction: its semaphores would be lost");
    }
    const IpUnit unit = TranslateUnit(units_.at(in.id));
    sync::SyncFlags unset = flags;
    for (auto& entry : unset.decs) entry.second = false;
    for (auto& entry : unset.incs) entry.second = false;
    for (int64_t k = 0; k < count; ++k) {
      auto r = make_record(k);
      r.accumulate = k == 0 ? in.accumulate : true;
      r.decs = TranslateDecs(k == 0 ? flags.decs : unset.decs);
      r.incs = TranslateIncs(k == count - 1 ? flags.incs : unset.incs);
      Enqueue(unit, std::move(r), {});
    }
  }

  using ConvRecord = typename Traits::Convolution;

  static void SetTransposed(ConvRecord& r, const instructions::Convolution& in) {
    if constexpr (requires { r.is_transposed; }) r.is_transposed = in.is_transposed;
  }

  // Kernel point (dy, dx) of a dilated transposed convolution as a 1 x 1
  // scatter: the point moves the outputs, not the inputs, so a point beyond
  // the padding starts the record that far into the sub-tile. The rows keep
  // the sub-tile's width, so the columns that would run past it are cut.
  ConvRecord TransposedPiece(const instructions::Convolution& in, int64_t dy, int64_t dx) const {
    ConvRecord r;
    const int64_t top = dy - in.tpad, left = dx - in.lpad;  // first output reached, if not negative
    r.top_pad = static_cast<uint32_t>(std::max<int64_t>(0, -top));
    r.left_pad = static_cast<uint32_t>(std::max<int64_t>(0, -left));
    const int64_t oy = std::max<int64_t>(0, top), ox = std::max<int64_t>(0, left);
    const bool reaches = oy < in.toh && ox < in.tow;
    const int64_t cols = reaches ? (int64_t{in.tow} - 1 - ox + r.left_pad) / in.xs + 1 : 0;
    r.input_addr = Addr(in.data_buf, in.isub_off);
    r.input_height = reaches ? static_cast<uint32_t>(in.tih) : 0;
    r.input_width = static_cast<uint32_t>(std::min<int64_t>(in.tiw, cols));
    r.output_addr = Addr(in.dest, reaches ? oy * in.tow + ox : 0);
    r.output_height = static_cast<uint32_t>(reaches ? in.toh - oy : in.toh);
    SetScan(r, in);
    return r;
  }

  // A transposed sub-tile that starts in a gap no tap reaches has its first
  // input's outputs after its start, a negative padding the unit cannot take;
  // its kernel points then go one by one, each moving its outputs.
  void Add(const instructions::Convolution& in, const sync::SyncFlags& flags) {
    const bool shifted = in.is_transposed && (in.tpad < 0 || in.lpad < 0);
    if (in.dil_h != 1 || in.dil_w != 1 || shifted) {
      const int64_t points = in.kh > 0 && in.kw > 0 ? int64_t{in.kh} * in.kw : 0;
      AddPieces(in, flags, points, [&](int64_t k) {
        const int64_t dy = k / in.kw * in.dil_h;
        const int64_t dx = k % in.kw * in.dil_w;
        auto r = in.is_transposed ? TransposedPiece(in, dy, dx) : Piece<ConvRecord>(in, dy, dx, dx, true);
        r.kernel_height = r.kernel_width = 1;
        r.weight_addr = Addr(in.weight_buf, k * arch_.channels);
        SetTransposed(r, in);
        return r;
      });
      return;
    }
    if (in.is_small) {
      const SmallChannelsParameters passes(in.kh, in.kw, 0, arch_.channels, arch_.channels, arch_);
      AddPieces(in, flags, passes.num_sub_kernels, [&](int64_t k) {
        const auto& pass = passes.sub_kernels.at(static_cast<int>(k));
        auto r = Piece<ConvRecord>(in, pass.top, pass.left, pass.right, false);
        r.kernel_height = static_cast<uint32_t>(pass.height);
        r.kernel_width = static_cast<uint32_t>(pass.width);
        r.weight_addr = Addr(in.weight_buf, pass.weight_offset);
        r.is_small = true;
        SetTransposed(r, in);
        return r;
      });
      return;
    }
    ConvRecord r;
    r.output_addr = buffer::IsZeroBuf(in.dest) ? 0 : Addr(in.dest);
    r.output_height = static_cast<uint32_t>(in.toh);
    r.output_width = static_cast<uint32_t>(in.tow);
    r.input_addr = Addr(in.data_buf, in.isub_off);
    r.input_height = static_cast<uint32_t>(in.tih);
    r.input_width = static_cast<uint32_t>(in.tiw);
    r.input_stride = static_cast<uint32_t>(in.inStride);
    r.top_pad = static_cast<uint32_t>(in.tpad);
    r.left_pad = static_cast<uint32_t>(in.lpad);
    r.weight_addr = Addr(in.weight_buf);
    r.kernel_height = static_cast<uint32_t>(in.kh);
    r.kernel_width = static_cast<uint32_t>(in.kw);
    r.x_stride = static_cast<uint32_t>(in.xs);
    r.y_stride = static_cast<uint32_t>(in.ys);
    r.zero_point = static_cast<uint32_t>(in.zero_point);
    r.signed_input = in.signed_input;
    SetTransposed(r, in);
    if (in.reduct_prev || in.reduct_next) {
      r.chain_position = in.reduct_prev && in.reduct_next ? 2 : in.reduct_next ? 1 : 3;
      using IT = instructions::InterconnectType;
      switch (in.interconnect_type) {
        case IT::SharedData:
          r.reduct_mode = 0;
          r.reduct_sync_fix = static_cast<uint32_t>(in.sync_fix);
          break;
        case IT::SharedWeight:
          r.reduct_mode = 1;
          r.reduct_sync_fix = static_cast<uint32_t>(in.sync_fix);
          break;
        case IT::WideInput:
          r.reduct_mode = 2;
          r.reduct_sync_fix = 0;
          break;
        case IT::WideKernel:
          r.reduct_mode = 3;
          r.reduct_sync_fix = static_cast<uint32_t>(in.wk_count - 1);
          break;
        default:
          Traits::UnhandledInterconnect();
      }
      r.wait_for_idle = in.wait_for_idle;
    }
    r.lock_group = static_cast<uint32_t>(in.lock_group);
    r.d_ord = static_cast<uint32_t>(in.d_ord);
    r.d_count = static_cast<uint32_t>(in.d_aux);
    r.w_ord = static_cast<uint32_t>(in.w_ord);
    r.w_count = static_cast<uint32_t>(in.w_aux);
    AddPieces(in, flags, 1, [&](int64_t) { return r; });
  }

  void Add(const instructions::DWConvolution& in, const sync::SyncFlags& flags) {
    using Record = vyn::BasicDepthwiseConv<Set>;
    if (in.dil_h == 1 && in.dil_w == 1) {
      AddPieces(in, flags, 1, [&](int64_t) {
        auto r = Piece<Record>(in, 0, 0, 0, false);
        r.weight_addr = Addr(in.weight_buf);
        r.kernel_height = static_cast<uint32_t>(in.kh);
        r.kernel_width = static_cast<uint32_t>(in.kw);
        return r;
      });
      return;
    }
    const DepthwiseConvDilationParameters split(in.kh, in.kw, in.dil_w, 3);
    const size_t per_row = split.pieces.empty() ? 0 : split.pieces.front().size();
    AddPieces(in, flags, split.num_pieces, [&](int64_t c) {
      const size_t row = static_cast<size_t>(c) / per_row;
      const size_t piece = static_cast<size_t>(c) % per_row;
      const auto [start, length] = split.pieces.at(row).at(piece);
      const int64_t dy = static_cast<int64_t>(row) * in.dil_h;
      auto r = Piece<Record>(in, dy, start, int64_t{start} + length - 1, true);
      r.kernel_height = 1;
      r.kernel_width = static_cast<uint32_t>(length);
      r.weight_addr = Addr(in.weight_buf, static_cast<int64_t>(row) * split.packed_width +
                                              split.packed_pieces.at(row).at(piece).first);
      return r;
    });
  }

  const vyn::Arch& arch_;
  const std::vector<sync::SyncInstruction>& code_;
  const Placement& buffers_;
  const UnitMap& units_;
  Output out_;
};

// The program image of one sub-function.
template <class Traits>
std::vector<uint8_t> EncodeIpWith(const vyn::Arch& arch,
                                  const std::vector<sync::SyncInstruction>& code,
                                  const Placement& buffers, const UnitMap& units) {
  const typename Traits::Encoder encoder(arch);
  auto program =
      BasicTranslator<Traits, typename Traits::Instruction>(arch, code, buffers, units).DoIt();
  return encoder(program);
}

// The stored tile load has no local row width: a load whose rows lie
// further apart on chip than its width (a fill of a sub-tile) is stored as
// one load per row, on the same unit in order. Only the first waits, only
// the last signals; the others carry every key with false.
template <class Set>
std::vector<vyn::BasicLoadTile<Set>> StoredRows(const vyn::Arch& arch,
                                                 const vyn::BasicLoadTile<Set>& load) {
  if (load.local_stride == 0 || load.local_stride == load.tile_width || load.tile_height <= 1) {
    return {load};
  }
  const uint64_t depth = load.tile_depth != 0 ? load.tile_depth : uint64_t(arch.channels);
  std::vector<vyn::BasicLoadTile<Set>> rows;
  for (uint32_t r = 0; r < load.tile_height; ++r) {
    vyn::BasicLoadTile<Set> row = load;
    for (uint32_t& addr : row.local_addr) addr += r * load.local_stride;
    row.ddr_offset = static_cast<uint32_t>(load.ddr_offset + uint64_t{r} * depth * load.stride);
    row.tile_height = 1;
    row.local_stride = 0;
    if (r != 0) {
      for (auto& [sema, set] : row.decs) set = false;
    }
    if (r + 1 != load.tile_height) {
      for (auto& [sema, set] : row.incs) set = false;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Appends the sub-function's simulator records, unit by unit, once all of
// them translated.
template <class Traits>
void EncodeSimWith(SimulatorFunctionSerDes::SubFunction& sub, const vyn::Arch& arch,
                   const std::vector<sync::SyncInstruction>& code, const Placement& buffers,
                   const UnitMap& units) {
  using Load = vyn::BasicLoadTile<typename Traits::Set>;
  auto lists = BasicTranslator<Traits, sim::SimInstruction>(arch, code, buffers, units).DoIt();
  for (auto& [unit, list] : lists) {
    auto& stored = sub.code[vyn::Unit{unit.type, unit.index}];
    for (auto& instruction : list) {
      if (const auto* load = std::get_if<Load>(&instruction.instruction)) {
        for (auto& row : StoredRows(arch, *load)) {
          stored.push_back(SerDesInstruction{StoredSimRecord(std::move(row)), instruction.location});
        }
        continue;
      }
      stored.push_back(SerDesInstruction{
          std::visit([](auto& record) { return StoredSimRecord(std::move(record)); },
                     instruction.instruction),
          instruction.location});
    }
  }
}

}  // namespace ruvo::compile

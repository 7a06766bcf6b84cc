/*
 * Works in two stages that are linked only by the wkm_ fields of the weight loads. The first picks
 * convolutions that pass IsWide and own their weight load, then replaces each load and convolution
 * with one pair per kernel column, chained through acc. The second runs on the finished function,
 * copies the packed rows into column order and moves the load addresses. Until then every column's
 * load still names the start of the whole kernel.
 */
#include "backend/wide_kernel_split.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "config/ccfg.h"
#include "ir/internal_check.h"
#include "virtual/code/def_use_graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

using namespace instructions;

// A transposed kernel column moves the outputs, not the inputs, and only the
// scatter of the whole kernel overwrites each output once: it stays whole.
bool IsWide(const Convolution& conv, const vyn::Arch& arch) {
  return !conv.is_small && !conv.is_transposed && !conv.accumulate && conv.dil_h == 1 && conv.dil_w == 1 &&
         conv.xs == 1 && conv.kw > 1 && conv.kw <= arch.reduction_chain_length;
}

// Column s of the kernel reads the input s columns further right: first
// through the left padding, then through the input tile itself, and past a
// narrow tile into the right padding, where it reads an empty tile (a
// negative width would read beyond the tile) ending where the tile ends.
void ShiftToColumn(Convolution& piece, int32_t s) {
  // Must be computed before lpad shrinks. With lpad 1, tiw 5 and s 2, one column is skipped: lpad
  // becomes 0, tiw 4 and isub_off grows by 1.
  const int32_t skipped = std::clamp(s - piece.lpad, 0, piece.tiw);
  piece.lpad = std::max(piece.lpad - s, 0);
  piece.tiw -= skipped;
  piece.isub_off += skipped;
  piece.kw = 1;
}

void Split(CodeEmitter<VirtualInstruction>& code, const DefUseGraph& graph, InstrId conv_id) {
  // A copy, because the last round edits the original in place while earlier pieces need its
  // unshifted fields.
  const Convolution wide = std::get<Convolution>(code(conv_id));
  const InstrId lw_id = graph.producer.at(buffer::XBuf(wide.weight_buf));
  RUVO_CHECK(std::holds_alternative<instructions::LoadWeight>(code(lw_id)));
  const LoadWeight lw = std::get<LoadWeight>(code(lw_id));
  code.erase(lw_id);
  const int32_t subk_count = lw.count / wide.kw;
  // Each column takes an equal share, so a count of 9 with kw 3 gives 3 per load; a remainder
  // would lose weights.
  RUVO_CHECK(subk_count && subk_count * wide.kw == lw.count);
  IdGen& ids = *code.id_gen();
  const auto position = code.getIt(conv_id);
  Buffer<ACC> prev = wide.acc;
  for (int32_t i = 1; i <= wide.kw; ++i) {
    LoadWeight load;
    load.dest = ids.NewBuffer<buffer::WEIGHT>();
    load.buff_addr = lw.buff_addr;
    load.count = subk_count;
    load.copy_index = lw.copy_index;
    load.batch = lw.batch;
    load.id = ids.NewInstrId();
    // Counts from 1, since 0 marks a load that the relayout leaves alone.
    load.wkm_idx = i;
    load.wkm_height = wide.kh;
    load.wkm_width = wide.kw;
    code.insertAt(load, position);
    if (i < wide.kw) {
      Convolution piece;
      piece.dest = ids.NewBuffer<buffer::ACC>();
      piece.acc = prev;
      piece.accumulate = prev.id != 0;
      piece.data_buf = wide.data_buf;
      piece.weight_buf = load.dest;
      piece.toh = wide.toh;
      piece.tow = wide.tow;
      piece.tih = wide.tih;
      piece.tiw = wide.tiw;
      piece.tpad = wide.tpad;
      piece.lpad = wide.lpad;
      piece.kh = wide.kh;
      piece.ys = wide.ys;
      piece.xs = wide.xs;
      piece.dil_h = wide.dil_h;
      piece.dil_w = wide.dil_w;
      piece.inStride = wide.inStride;
      piece.isub_off = wide.isub_off;
      piece.is_small = wide.is_small;
      piece.is_transposed = wide.is_transposed;
      piece.batch = wide.batch;
      piece.zero_point = wide.zero_point;
      piece.signed_input = wide.signed_input;
      piece.id = ids.NewInstrId();
      piece.lock_group = piece.d_ord = piece.d_aux = piece.w_ord = piece.w_aux = -1;
      ShiftToColumn(piece, i - 1);
      prev = piece.dest;
      code.insertAt(piece, position);
    } else {
      // The last column reuses the original instruction, so its id and dest stay valid for
      // whatever reads the result.
      auto& last = std::get<Convolution>(code(conv_id));
      last.acc = prev;
      last.accumulate = true;
      last.weight_buf = load.dest;
      ShiftToColumn(last, i - 1);
    }
  }
}

}  // namespace

void TestWideKernelMode(CodeEmitter<VirtualInstruction>& code, const vyn::Arch& arch,
                        const CCfg& config) {
  if (!config.scheduler_config.wide_kernel_mode) return;
  const DefUseGraph graph(code);
  std::vector<InstrId> wide;
  for (auto it = code.begin(); it != code.end(); ++it) {
    const auto* conv = std::get_if<Convolution>(&code(*it));
    if (conv == nullptr || !IsWide(*conv, arch)) continue;
    // Split erases the load, which a second consumer of the same weights would still need.
    if (graph.consumers.at(buffer::XBuf(conv->weight_buf)).size() != 1) continue;
    wide.push_back(*it);
  }
  // Done after the walk, because Split inserts into and erases from the code being iterated.
  for (const InstrId id : wide) Split(code, graph, id);
}

// Run it once per function: the marks stay set, so a second run would move the addresses and
// weights again.
void RelayoutWideKernelWeights(FuncLow& function, const vyn::Arch& arch) {
  // Source and destination rows overlap, so reads come from an untouched copy.
  const std::vector<uint8_t> copy = function.params;
  const int64_t size = static_cast<int64_t>(copy.size());
  const int64_t point = int64_t{arch.channels} * arch.channels;
  for (auto& sub : function.subfunctions) {
    for (auto& s : sub.code) {
      auto* lw = std::get_if<LoadWeight>(&s.instruction);
      if (lw == nullptr || lw->wkm_idx == 0) continue;
      // Rows are packed point by point. With height 2 and width 3, column 2 reads points 1 and 4
      // and writes them to points 2 and 3.
      int64_t src = int64_t{lw->buff_addr} + (lw->wkm_idx - 1) * point;
      int64_t dst = int64_t{lw->buff_addr} + (lw->wkm_idx - 1) * int64_t{lw->wkm_height} * point;
      if (dst > INT32_MAX) throw std::out_of_range("(Sub)Kernel data is out of range");
      lw->buff_addr = static_cast<int32_t>(dst);
      for (int32_t row = 0; row < lw->wkm_height; ++row) {
        if (src < 0 || dst < 0 || std::max(src, dst) + point > size) {
          throw std::out_of_range("(Sub)Kernel data is out of range");
        }
        std::memcpy(function.params.data() + dst, copy.data() + src, static_cast<size_t>(point));
        dst += point;
        src += point * lw->wkm_width;
      }
    }
  }
}

}  // namespace ruvo::compile

#pragma once
// The virtual tile instructions: one plain record per kind and the union that
// holds one of them. Operands are named by buffer, not by address; the
// scheduler picks units, order and banks, the allocator places the buffers.
// Every record carries its own id, the id of the same instruction in batch 0
// (b0, 0 until the compile driver fills it) and its batch index.

#include <cstdint>
#include <variant>
#include <vector>

#include "ir/location.h"
#include "virtual/code/buffer.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/unit.h"

namespace ruvo::compile::instructions {

using buffer::ACC;
using buffer::Buffer;
using buffer::DATA;
using buffer::SPILL;
using buffer::WEIGHT;

// How a convolution of a reduction chain is coupled to its neighbour.
enum class InterconnectType : int32_t {
  None = 0,
  SharedData = 1,
  SharedWeight = 2,
  WideInput = 3,  // partial sums pass over the interconnect
  WideKernel = 4,  // likewise
};

struct LoadWeight {
  Buffer<WEIGHT> dest{};
  int32_t buff_addr = 0;  // bytes into the external weight buffer
  int32_t count = 0;      // weight-memory rows
  int32_t copy_index = 0;  // loads of one block into several buffers differ here
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  std::vector<Buffer<WEIGHT>> duplicates{};
  int32_t wkm_idx = 0;
  int32_t wkm_height = 0;
  int32_t wkm_width = 0;
};

struct LoadTile {
  Buffer<DATA> dest{};
  int32_t addr = 0;  // bytes into the external data buffer
  int32_t h = 0;
  int32_t w = 0;
  int32_t d = 0;
  int32_t stride = 0;  // row length of the source tensor, pixels
  debug::Location location{};
  bool is_fill = false;
  bool duplicate = false;
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  std::vector<Buffer<DATA>> duplicates{};
  int32_t row_width = 0;  // 0 stands for w
  int32_t addr_offset = 0;
};

struct FillTile {
  Buffer<DATA> dest{};
  Buffer<SPILL> spill{};
  int32_t h = 0;
  int32_t w = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  int32_t stride = 0;
  int32_t offset = 0;
};

struct StoreTile {
  Buffer<DATA> databuf{};
  int32_t bufferAddr = 0;
  int32_t h = 0;
  int32_t w = 0;
  int32_t stride = 0;  // row length of the destination tensor, pixels
  debug::Location location{};
  bool is_spill = false;
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
};

struct SpillTile {
  Buffer<SPILL> dest_buf{};
  Buffer<DATA> databuf{};
  int32_t h = 0;
  int32_t w = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
};

struct Convolution {
  Buffer<ACC> dest{};
  Buffer<ACC> acc{};  // partial sums added; the null buffer when there are none
  Buffer<DATA> data_buf{};
  Buffer<WEIGHT> weight_buf{};
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t kh = 0;
  int32_t kw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  bool accumulate = false;
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  int32_t zero_point = 0;
  bool signed_input = false;
  int32_t dil_h = 0;
  int32_t dil_w = 0;
  int32_t inStride = 0;
  int32_t isub_off = 0;
  bool is_small = false;
  bool is_transposed = false;
  bool reduct_prev = false;  // fed by the previous convolution of its chain
  bool reduct_next = false;  // feeds the next one
  int32_t lock_group = -1;
  int32_t d_ord = -1;
  int32_t d_aux = -1;
  int32_t w_ord = -1;
  int32_t w_aux = -1;
  InterconnectType interconnect_type = InterconnectType::None;
  int32_t sync_fix = 0;
  int32_t wk_count = 0;
  bool wait_for_idle = false;
};

struct DWConvolution {
  Buffer<ACC> dest{};
  Buffer<ACC> acc{};
  Buffer<DATA> data_buf{};
  Buffer<WEIGHT> weight_buf{};
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t kh = 0;
  int32_t kw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  bool accumulate = false;
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  int32_t zero_point = 0;
  bool signed_input = false;
  int32_t dil_h = 0;
  int32_t dil_w = 0;
  int32_t inStride = 0;
  int32_t isub_off = 0;
  bool reduct_prev = false;
  bool reduct_next = false;
  InterconnectType interconnect_type = InterconnectType::None;
};

// The implementations of the act records, one per accelerator form. Defined
// outside the records so that they are complete where the records hold
// them. Section offsets are rows inside the parameter block, -1 when absent.
struct ActRegularImpl {
  int32_t activationType = 0;
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  bool signed_output = false;
  int32_t bias_off = 0;
  int32_t act_off = 0;
  int32_t req0_off = 0;
  int32_t req1_off = 0;
  int32_t leaky_offset = 0;
};
struct ActRegularOlvet1Impl {
  int32_t activationType = 0;
  int32_t input_zp = 0;
  int32_t output_zp = 0;
  bool signed_output = false;
  int32_t bias_off = 0;
  int32_t act_off = 0;
  int32_t req_off = 0;
  int32_t leaky_offset = 0;
};

struct ActResidualImpl {
  int32_t i1h = 0;
  int32_t i1w = 0;
  int32_t activationType = 0;
  int32_t i0zp = 0;
  int32_t output0_zp = 0;
  int32_t i1zp = 0;
  int32_t output1_zp = 0;
  int32_t i2zp = 0;
  int32_t output2_zp = 0;
  int32_t input1_offset = 0;
  bool signed_output = false;
  int32_t res_in_sub_off = 0;
  int32_t b0_off = 0;
  int32_t act0_off = 0;
  int32_t req0_off = 0;
  int32_t req1_off = 0;
  int32_t req2_off = 0;
  int32_t leaky_offset = 0;
  bool add_before_act = false;
};
struct ActResidualOlvet1Impl {
  int32_t i1h = 0;
  int32_t i1w = 0;
  int32_t activationType = 0;
  int32_t i0zp = 0;
  int32_t output0_zp = 0;
  int32_t i1zp = 0;
  int32_t output1_zp = 0;
  int32_t input1_offset = 0;
  bool signed_output = false;
  int32_t res_in_sub_off = 0;
  int32_t b0_off = 0;
  int32_t act0_off = 0;
  int32_t req0_off = 0;
  int32_t req1_off = 0;
  int32_t leaky_offset = 0;
  bool add_before_act = false;
};

struct ActRegular {
  using ActRegularImpl = instructions::ActRegularImpl;
  using ActRegularOlvet1Impl = instructions::ActRegularOlvet1Impl;

  Buffer<DATA> dest{};
  Buffer<WEIGHT> param_buf{};
  Buffer<ACC> i0_buf{};
  int32_t i0H = 0;
  int32_t i0W = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  int32_t out_stride = 0;
  int32_t osub_off = 0;
  std::vector<Buffer<DATA>> duplicates{};
  std::variant<ActRegularImpl, ActRegularOlvet1Impl> impl{};
};

struct ActResidual {
  using ActResidualImpl = instructions::ActResidualImpl;
  using ActResidualOlvet1Impl = instructions::ActResidualOlvet1Impl;

  Buffer<DATA> dest{};
  Buffer<WEIGHT> param_buf{};
  Buffer<ACC> i0_buf{};
  Buffer<DATA> i1_buf{};  // the residual input
  int32_t i0h = 0;
  int32_t i0w = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  int32_t out_stride = 0;
  int32_t osub_off = 0;
  std::vector<Buffer<DATA>> duplicates{};
  std::variant<ActResidualImpl, ActResidualOlvet1Impl> impl{};
};

struct Upsampling {
  Buffer<DATA> dest{};
  Buffer<WEIGHT> param_buf{};  // the scaling tables
  Buffer<DATA> in_buf{};
  int32_t oH = 0;
  int32_t oW = 0;
  int32_t in_h = 0;
  int32_t in_stride = 0;
  int32_t dim_start_h = 0;
  int32_t dim_start_w = 0;
  int32_t dim_off_h = 0;
  int32_t dim_off_w = 0;
  int32_t scale_w_offset = 0;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  bool signed_input = false;
  std::vector<Buffer<DATA>> duplicates{};
};

struct RunMaxPool {
  Buffer<DATA> dest{};
  Buffer<DATA> dbuf{};
  int32_t toh = 0;
  int32_t tow = 0;
  int32_t tih = 0;
  int32_t tiw = 0;
  int32_t in_stride = 0;
  int32_t isub_off = 0;  // of the input tile inside dbuf, which may hold more for another reader
  int32_t tpad = 0;
  int32_t lpad = 0;
  int32_t ph = 0;
  int32_t pw = 0;
  int32_t ys = 0;
  int32_t xs = 0;
  int32_t acc = 0;  // the value of pad positions
  bool signed_input = false;
  debug::Location location{};
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
  std::vector<Buffer<DATA>> duplicates{};
};

struct MergeSubTiles {
  Buffer<DATA> dest_buf{};
  std::vector<Buffer<DATA>> inputs{};  // in sub-tile order
  int32_t oH = 0;
  int32_t oW = 0;
  InstrId id{};
  InstrId b0{};
  int32_t batch = 0;
};

// Placeholders at the border of a piece of partitioned code, for a buffer
// whose real producer or consumer lies in another piece.
template <class T>
struct DummyLoad {
  InstrId id{};
  InstrId b0{};
  T dest{};
  int32_t batch = 0;
};

template <class T>
struct DummyStore {
  InstrId id{};
  InstrId b0{};
  T source{};
  T orig_source{};  // kept in files, never read
  int32_t batch = 0;
};

// The alternative index is the instruction's kind.
using VirtualInstruction =
    std::variant<LoadWeight, LoadTile, FillTile, StoreTile, SpillTile, Convolution, ActRegular,
                 ActResidual, DWConvolution, Upsampling, RunMaxPool, MergeSubTiles,
                 DummyLoad<Buffer<WEIGHT>>, DummyLoad<Buffer<DATA>>, DummyStore<Buffer<WEIGHT>>,
                 DummyStore<Buffer<DATA>>>;

// The record's own id (never b0). Throws std::bad_variant_access for a union
// left without a value.
template <class Union>
InstrId GetId(const Union& instruction) {
  return std::visit([](const auto& record) { return record.id; }, instruction);
}

// The unit kind that runs the instruction; MergeSubTiles has a kind of its
// own. Throws std::bad_variant_access for a union left without a value.
Module ModuleType(const VirtualInstruction& instruction);

}  // namespace ruvo::compile::instructions

#pragma once
// A small lowered program for the synchronisation and translation tests:
// buffers placed by hand, instructions appended with their units.

#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "backend/pass_sync.h"
#include "virtual/code/instructions.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

using namespace instructions;

// channels 16, one unit of each kind but depthwise, accumulator regions of
// 2^13 addresses.
inline vyn::Arch SixteenLanes(int32_t conv = 1, int32_t depthwise = 0, int32_t act = 1,
                              int32_t tile_load = 1, int32_t tile_store = 1,
                              int32_t weight_load = 1) {
  return vyn::Arch(/*channels=*/16, /*a_width=*/8, /*acc_width=*/32, /*w_width=*/8,
                   /*data_mem_banks=*/4, /*data_mem_bank_size=*/8192, /*weight_mem_banks=*/2,
                   /*weight_mem_bank_size=*/8192, /*acc_mem_bank_size=*/4096,
                   /*max_tile_height=*/32, /*max_tile_width=*/64, /*max_kernel_side=*/3,
                   /*max_pad=*/3, /*max_stride=*/2, /*max_pool_window_side=*/7,
                   /*max_image_width=*/2048, /*max_data_buffer_size=*/int64_t{1} << 24,
                   /*max_weight_buffer_size=*/int64_t{1} << 24, /*max_weight_count=*/4096,
                   /*axi_data_width=*/128, conv, depthwise, act, tile_load, tile_store,
                   weight_load, vyn::Arch::TrueDual, /*data_row_merge=*/8,
                   /*num_data_targets=*/2, /*reduction_chain_length=*/4, vyn::Arch::Horizontal);
}

inline constexpr Unit kLoadW{Module::LOAD_WEIGHT, 0};
inline constexpr Unit kLoadT{Module::LOAD_TILE, 0};
inline constexpr Unit kStore{Module::STORE_TILE, 0};
inline constexpr Unit kConv{Module::CONVOLUTION, 0};
inline constexpr Unit kAct{Module::ACT, 0};

struct LoweredProgram {
  explicit LoweredProgram(vyn::Arch a = SixteenLanes()) : arch(std::move(a)) {}

  template <class Kind>
  Buffer<Kind> Place(Memory memory, int32_t offset, int32_t size) {
    Buffer<Kind> buf{next_buffer++};
    buffers[buffer::XBuf(buf)] = PhysicalBuffer{memory, offset, size};
    return buf;
  }
  Buffer<DATA> Data(int32_t offset, int32_t size) { return Place<DATA>(Memory::DATA_M, offset, size); }
  Buffer<WEIGHT> Weight(int32_t offset, int32_t size) {
    return Place<WEIGHT>(Memory::WEIGHT_M, offset, size);
  }
  Buffer<ACC> Acc(int32_t offset, int32_t size) { return Place<ACC>(Memory::ACC_M, offset, size); }

  InstrId Add(LoweredInstruction instruction, Unit unit) {
    const InstrId id = InstrId::Make(0, next_instruction++);
    std::visit([&](auto& r) { r.id = id; }, instruction);
    code.insertAt(instruction, code.end());
    units[id] = unit;
    return id;
  }

  // Loads a whole data buffer from external address addr (rows of one pixel).
  InstrId Load(Buffer<DATA> dest, int32_t addr, Unit unit = kLoadT) {
    LoadTile r;
    r.dest = dest;
    r.addr = addr;
    r.h = 1;
    r.w = 1;
    r.d = 1;
    r.stride = 1;
    return Add(r, unit);
  }
  InstrId Store(Buffer<DATA> source, int32_t addr, Unit unit = kStore) {
    StoreTile r;
    r.databuf = source;
    r.bufferAddr = addr;
    r.h = 1;
    r.w = 1;
    r.stride = 1;
    return Add(r, unit);
  }

  std::vector<sync::SyncInstruction> Sync() {
    return sync::PassSyncCode(arch, code, buffers, units);
  }

  vyn::Arch arch;
  CodeEmitter<LoweredInstruction> code{std::make_shared<IdGen>()};
  std::map<buffer::XBuf, PhysicalBuffer> buffers;
  std::map<InstrId, Unit> units;
  int64_t next_buffer = 1;
  uint32_t next_instruction = 1;
};

}  // namespace ruvo::compile::testing

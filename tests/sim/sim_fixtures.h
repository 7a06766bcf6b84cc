#pragma once
// Architectures and hand-built instructions for the cycle simulator's tests.

#include <utility>

#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/sim_instruction.h"

namespace ruvo::sim::testing {

// 16 lanes of 8 bits over a 128-bit bus (one beat per pixel), four data and
// four weight banks of 1024 words, accumulator banks of 256 words, two conv,
// one depthwise, one act, two tile-load, one store and one weight-load unit,
// chains of two, 16x16 tiles; the rest as VYNK101S0001.
inline vyn::Arch T16(vyn::Arch::MemoryPorting porting = vyn::Arch::OnePort) {
  const vyn::Arch p = *vyn::Arch::FromString("arch: \"VYNK101S0001\"");
  return vyn::Arch(16, 8, p.acc_width, p.w_width, 4, 1024, 4, 1024, 256, 16, 16, p.max_kernel_side,
                   p.max_pad, p.max_stride, p.max_pool_window_side, p.max_image_width,
                   p.max_data_buffer_size, p.max_weight_buffer_size, p.max_weight_count, 128, 2, 1,
                   1, 2, 1, 1, porting, 4, p.num_data_targets, 2, p.weight_loading_direction);
}

inline SimInstruction Instr(SimRecord record, int64_t id = 0) {
  SimInstruction i{std::move(record), {}};
  i.location.id = id;
  return i;
}

inline vyn::Unit U(vyn::Mod kind, uint32_t index = 0) { return vyn::Unit{kind, index}; }

inline vyn::Sema Raw(vyn::Unit from, vyn::Unit to, vyn::Mem memory = vyn::Mem::DataMem) {
  return vyn::Sema{from, to, memory, vyn::DepType::RAW};
}

}  // namespace ruvo::sim::testing

#pragma once
// Architectures and hand-built instructions for the cycle simulator's tests.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>

#include "sim/simulator.h"
#include "vyn/ip-api/arch.h"
#include "vyn/sim_instruction.h"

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

// T16 as an architecture text, key by key.
inline std::string T16Text(vyn::Arch::MemoryPorting porting = vyn::Arch::OnePort) {
  const vyn::Arch a = T16(porting);
  const auto key = [](const char* name, int64_t value) {
    return std::string(name) + ": " + std::to_string(value) + "\n";
  };
  return key("channels", a.channels) + key("a_width", a.a_width) + key("acc_width", a.acc_width) +
         key("w_width", a.w_width) + key("data_mem_banks", a.data_mem_banks) +
         key("data_mem_bank_size", a.data_mem_bank_size) + key("weight_mem_banks", a.weight_mem_banks) +
         key("weight_mem_bank_size", a.weight_mem_bank_size) +
         key("acc_mem_bank_size", a.acc_mem_bank_size) + key("max_tile_height", a.max_tile_height) +
         key("max_tile_width", a.max_tile_width) + key("max_kernel_side", a.max_kernel_side) +
         key("max_pad", a.max_pad) + key("max_stride", a.max_stride) +
         key("max_pool_window_side", a.max_pool_window_side) +
         key("max_image_width", a.max_image_width) +
         key("max_data_buffer_size", a.max_data_buffer_size) +
         key("max_weight_buffer_size", a.max_weight_buffer_size) +
         key("max_weight_count", a.max_weight_count) + key("axi_data_width", a.axi_data_width) +
         key("convolution_unit_count", a.convolution_unit_count) +
         key("depthwise_conv_unit_count", a.depthwise_conv_unit_count) +
         key("act_unit_count", a.act_unit_count) + key("tile_load_unit_count", a.tile_load_unit_count) +
         key("tile_store_unit_count", a.tile_store_unit_count) +
         key("weight_load_unit_count", a.weight_load_unit_count) +
         "memory_porting: " + (porting == vyn::Arch::OnePort ? "OnePort\n" : "TrueDual\n") +
         key("data_row_merge", a.data_row_merge) + key("num_data_targets", a.num_data_targets) +
         key("reduction_chain_length", a.reduction_chain_length) + "weight_loading_direction: " +
         (a.weight_loading_direction == vyn::Arch::Vertical ? "Vertical\n" : "Horizontal\n");
}

inline SimInstruction Instr(SimRecord record, int64_t id = 0) {
  SimInstruction i{std::move(record), {}};
  i.location.id = id;
  return i;
}

// Instructions queued by hand rather than by RunSubgraph. Queues point at
// their prepared forms, which point at the instructions, so both live in
// deques, where they never move.
struct Held {
  std::deque<SimInstruction> list;
  std::deque<detail::PreparedInstruction> prepared;
  const detail::PreparedInstruction* operator()(SimRecord record) {
    return &prepared.emplace_back(detail::Prepare(list.emplace_back(Instr(std::move(record)))));
  }
};

// A per-channel parameter word, little-endian, at one address of every
// weight lane.
inline void PutWord(detail::Machine& s, uint32_t address, int32_t word) {
  for (auto& lane : s.weight_mem_) {
    for (int i = 0; i < 4; ++i) lane.at(address + i) = static_cast<int8_t>(word >> (8 * i));
  }
}

inline vyn::Unit U(vyn::Mod kind, uint32_t index = 0) { return vyn::Unit{kind, index}; }

inline vyn::Sema Raw(vyn::Unit from, vyn::Unit to, vyn::Mem memory = vyn::Mem::DataMem) {
  return vyn::Sema{from, to, memory, vyn::DepType::RAW};
}

// Two simulators of T16 whose data effects take different forms: the traced
// one the element forms, the quiet one the tile forms. The trace goes to a
// temporary directory of the given name, removed again at the end. Next()
// gives the bytes both are filled with.
struct TracedAndQuiet {
  explicit TracedAndQuiet(const std::string& name, uint32_t seed)
      : dir(std::filesystem::temp_directory_path() / name), state(seed) {
    std::filesystem::remove_all(dir);
    traced.SetTraceTransactions(dir, {});
  }
  ~TracedAndQuiet() { std::filesystem::remove_all(dir); }
  uint32_t Next() { return state = state * 1664525u + 1013904223u; }

  std::filesystem::path dir;
  detail::Machine traced{T16(), {}, {}};
  detail::Machine quiet{T16(), {}, {}};
  uint32_t state;
};

}  // namespace ruvo::sim::testing

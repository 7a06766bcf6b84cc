/*
 * Sets up a simulator in its idle state and supplies two helpers the rest of the machine calls.
 * The constructor first rejects architecture values below 1, then derives its constants, sizes the
 * memories per channel lane, builds one register state per act unit and enters every bank with its
 * free ports. PortsPerBank supplies the port counts for the data and weight banks, and
 * RefuseProgram is the single exit for programs that break a rule.
 */
#include "sim/simulator.h"

#include <stdexcept>

#include "vyn/ip-api/unit_memories.h"

namespace ruvo::sim::detail {

namespace {

void RequirePositive(int64_t value, const char* name) {
  if (value < 1) {
    throw std::invalid_argument(std::string("Simulator: architecture parameter ") + name +
                                " must be at least 1");
  }
}

}  // namespace

Machine::Machine(const vyn::Arch& arch, const ReferencePointers& reference_data,
                 const ReferenceShapes& reference_shapes)
    : arch_(arch), reference_data_(reference_data), reference_shapes_(reference_shapes) {
  // These checks must precede the divisions and allocations below: an axi_data_width of 0, for
  // instance, would divide by zero in beats_.
  RequirePositive(arch.channels, "channels");
  RequirePositive(arch.axi_data_width, "axi_data_width");
  RequirePositive(arch.data_mem_banks, "data_mem_banks");
  RequirePositive(arch.data_mem_bank_size, "data_mem_bank_size");
  RequirePositive(arch.weight_mem_banks, "weight_mem_banks");
  RequirePositive(arch.weight_mem_bank_size, "weight_mem_bank_size");
  RequirePositive(arch.acc_mem_bank_size, "acc_mem_bank_size");
  RequirePositive(arch.data_row_merge, "data_row_merge");
  RequirePositive(arch.act_unit_count, "act_unit_count");

  is_olvet1_ = IsOlvet1(arch);
  beats_ = static_cast<int32_t>(int64_t{arch.channels} * arch.a_width / arch.axi_data_width);
  // Four units in chains of 2 give 2 groups. Lengths 0 and 1 give 0, which avoids dividing by zero
  // and makes Chain::Start refuse any chain.
  reduction_groups_ = arch.reduction_chain_length >= 2
                          ? arch.convolution_unit_count / arch.reduction_chain_length
                          : 0;
  kind_names_ = {{vyn::Mod::Convolution, "conv"},
                 {vyn::Mod::DepthwiseConv, "depthwise_conv"},
                 {vyn::Mod::Act, "act"},
                 {vyn::Mod::StoreTile, "tilestoredma"},
                 {vyn::Mod::LoadTile, "tileloaddma"},
                 {vyn::Mod::LoadWeight, "weightloaddma"}};

  // The accumulator starts with arbitrary but reproducible words, drawn from
  // this simulator's own generator so simulators and threads agree.
  std::mt19937_64 draws(5489);
  const int64_t data_size = int64_t{arch.data_mem_banks} * arch.data_mem_bank_size;
  const int64_t weight_size = int64_t{arch.weight_mem_banks} * arch.weight_mem_bank_size;
  // The base just past the last act unit's region is the length of a whole accumulator lane.
  const int64_t acc_size = vyn::AccRegionBase(arch, arch.act_unit_count);
  data_mem_.resize(arch.channels);
  weight_mem_.resize(arch.channels);
  acc_mem_.resize(arch.channels);
  for (int32_t c = 0; c < arch.channels; ++c) {
    data_mem_[c].assign(data_size, 0);
    weight_mem_[c].assign(weight_size, 0);
    acc_mem_[c].resize(acc_size);
    // The shift leaves 31 bits, so every starting word is non-negative. Words are drawn lane by
    // lane, so changing the loop order or the lane size changes them.
    for (auto& word : acc_mem_[c]) word = static_cast<int32_t>(draws() >> 33);
  }

  const int32_t scale_length = std::max(arch.max_tile_height, arch.max_tile_width);
  for (int32_t a = 0; a < arch.act_unit_count; ++a) {
    if (is_olvet1_) {
      act_states_.emplace_back(ActStateOlvet1Impl(arch.channels, scale_length));
    } else {
      act_states_.emplace_back(ActStateImpl(arch.channels, scale_length));
    }
  }

  // Every bank of every act unit's region has its port.
  for (int64_t a = 0; a < arch.act_unit_count; ++a) {
    // Bank numbers run across all regions: a base of 4096 with banks of 1024 words starts at bank
    // 4.
    const int64_t first = vyn::AccRegionBase(arch, a) / arch.acc_mem_bank_size;
    for (int64_t b = 0; b < vyn::AccBanksPerAct(arch); ++b) {
      ports_left_[{kAccMem, static_cast<uint32_t>(first + b)}] = 1;
    }
  }
  const uint32_t ports = PortsPerBank(vyn::Mem::DataMem);
  for (int32_t b = 0; b < arch.data_mem_banks; ++b) ports_left_[{vyn::Mem::DataMem, b}] = ports;
  for (int32_t b = 0; b < arch.weight_mem_banks; ++b) ports_left_[{vyn::Mem::WeightMem, b}] = ports;
  // Copy only after all banks are entered, or the idle state would lack some of them.
  idle_ports_ = ports_left_;
}

void RefuseProgram(const std::string& rule) { throw std::runtime_error("Check failed: " + rule); }

// Accumulator banks have one port whatever memory_porting says.
uint32_t Machine::PortsPerBank(const vyn::Mem& memory) const {
  if (memory.type == vyn::MemType::AccMem) return 1;
  return arch_.memory_porting == vyn::Arch::OnePort ? 1 : 2;
}

}  // namespace ruvo::sim::detail

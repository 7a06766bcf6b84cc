/*
 * Checks the state a Machine has right after construction, before any instruction runs: memory
 * sizes, free ports per bank, activation unit states, the clock and the initial accumulator
 * contents. The tests build machines from the small T16 architecture, a variant with two
 * activation units and a preset, and compare the members with values worked out by hand.
 * Parameters below one must be refused by the constructor.
 */
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::T16;

TEST(SimulatorState, LanesPortsAndDerivedCounts) {
  const Machine s(T16(), {}, {});
  EXPECT_FALSE(s.is_olvet1_);
  EXPECT_EQ(s.beats_, 1);
  EXPECT_EQ(s.reduction_groups_, 1);
  ASSERT_EQ(s.data_mem_.size(), 16u);
  EXPECT_EQ(s.data_mem_[15].size(), 4096u);
  EXPECT_EQ(s.weight_mem_[0].size(), 4096u);
  // A = (2 + 1) * 2 / 1 = 6 banks of 256: 1536 words, rounded up to 2048.
  EXPECT_EQ(s.acc_mem_[3].size(), 2048u);
  // Only the six accumulator banks in use get ports; rounding 1536 words up to 2048 adds storage
  // but no bank.
  std::map<BankKey, uint32_t> ports;
  for (uint32_t b = 0; b < 6; ++b) ports[{kAccMem, b}] = 1;
  for (uint32_t b = 0; b < 4; ++b) ports[{vyn::Mem::DataMem, b}] = 1;
  for (uint32_t b = 0; b < 4; ++b) ports[{vyn::Mem::WeightMem, b}] = 1;
  EXPECT_EQ(s.ports_left_, ports);
  EXPECT_EQ(s.act_states_.size(), 1u);
  EXPECT_EQ(s.act_states_[0].index(), 0u);
  EXPECT_EQ(s.now_, 0);
}

TEST(SimulatorState, DualPortedBanksAndSecondActUnitNumbering) {
  auto arch = T16(vyn::Arch::TrueDual);
  const Machine dual(arch, {}, {});
  EXPECT_EQ(dual.ports_left_.at({vyn::Mem::DataMem, 3}), 2u);
  EXPECT_EQ(dual.ports_left_.at({vyn::Mem::WeightMem, 0}), 2u);
  // TrueDual doubles the ports of data and weight banks, while accumulator banks stay at one.
  EXPECT_EQ(dual.ports_left_.at({kAccMem, 0}), 1u);

  // Two act units over 4 conv and 2 depthwise units, banks of 1000 words:
  // A = 6, 6000 words rounded to 8192 per act unit; the second act unit's
  // banks start at 8192 / 1000 = 8.
  const vyn::Arch p = *vyn::Arch::FromString("arch: \"VYNK101S0001\"");
  const vyn::Arch two(16, 8, p.acc_width, p.w_width, 4, 1024, 4, 1024, 1000, 16, 16,
                      p.max_kernel_side, p.max_pad, p.max_stride, p.max_pool_window_side,
                      p.max_image_width, p.max_data_buffer_size, p.max_weight_buffer_size,
                      p.max_weight_count, 64, 4, 2, 2, 1, 1, 1, vyn::Arch::OnePort, 4,
                      p.num_data_targets, 3, p.weight_loading_direction);
  const Machine s(two, {}, {});
  EXPECT_EQ(s.beats_, 2);
  EXPECT_EQ(s.reduction_groups_, 1);
  EXPECT_EQ(s.acc_mem_[0].size(), 16384u);
  // The map is ordered by key, so the banks come out ascending. Numbers 6 and 7 are missing
  // because each unit has six banks and the second starts at 8.
  std::vector<uint32_t> acc_banks;
  for (const auto& [key, ports] : s.ports_left_) {
    if (std::get<0>(key) == kAccMem) acc_banks.push_back(std::get<1>(key));
  }
  EXPECT_EQ(acc_banks, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13}));
  EXPECT_EQ(s.act_states_.size(), 2u);
}

// Keeps the text and the constructed fixture equal, so tests using either one run on the same
// architecture.
TEST(SimulatorState, T16TextReadsAsT16) {
  EXPECT_EQ(*vyn::Arch::FromString(testing::T16Text()), T16());
  EXPECT_EQ(*vyn::Arch::FromString(testing::T16Text(vyn::Arch::TrueDual)),
            T16(vyn::Arch::TrueDual));
}

TEST(SimulatorState, OlvetPresetGetsOlvetActStates) {
  const Machine s(*vyn::Arch::FromString("arch: \"VYNT202L0002\""), {}, {});
  EXPECT_TRUE(s.is_olvet1_);
  // Index 1 is the olvet1 alternative of the state variant; the T16 machine above holds index 0.
  for (const auto& state : s.act_states_) EXPECT_EQ(state.index(), 1u);
}

TEST(SimulatorState, AccumulatorsStartFromOwnGenerator) {
  const Machine a(T16(), {}, {});
  const Machine b(T16(), {}, {});
  // mt19937_64 seeded 5489: first draw 14514284786278117030, shifted by 33.
  EXPECT_EQ(a.acc_mem_[0][0], 1689685134);
  // Equal contents show that b did not continue a sequence begun by a.
  EXPECT_EQ(a.acc_mem_, b.acc_mem_);
}

TEST(SimulatorState, RefusesParametersBelowOne) {
  vyn::Arch arch = T16();
  arch.data_row_merge = 0;
  try {
    Machine s(arch, {}, {});
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Simulator: architecture parameter data_row_merge must be at least 1");
  }
  // Starting again from T16 leaves axi_data_width as the only parameter below one.
  arch = T16();
  arch.axi_data_width = 0;
  EXPECT_THROW(Machine(arch, {}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::sim::detail

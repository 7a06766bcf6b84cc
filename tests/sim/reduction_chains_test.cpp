#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "support/refusal.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::Instr;
using ruvo::testing::RefusalOf;
using testing::T16;
using testing::U;
using vyn::Mod;

vyn::Arch Units(int32_t convolution_units, int32_t chain_length) {
  auto arch = T16();
  arch.convolution_unit_count = convolution_units;
  arch.reduction_chain_length = chain_length;
  return arch;
}

// A 1x1 convolution of one pixel, as a chain member.
vyn::Convolution Member(uint32_t position, uint32_t mode, uint32_t sync_fix) {
  vyn::Convolution r;
  r.output_height = r.output_width = 1;
  r.input_height = r.input_width = r.input_stride = 1;
  r.kernel_height = r.kernel_width = r.x_stride = r.y_stride = 1;
  r.chain_position = position;
  r.reduct_mode = mode;
  r.reduct_sync_fix = sync_fix;
  return r;
}

// Shared-data members on units 0.., one per entry of `positions` (0 leaves
// the unit empty); sync fixes count the members after each in its run.
std::vector<bool> Started(const vyn::Arch& arch, const std::vector<uint32_t>& positions,
                          int not_ready = -1) {
  testing::Held held;
  Machine s(arch, {}, {});
  for (uint32_t u = 0; u < positions.size(); ++u) {
    if (positions[u] == 0) continue;
    uint32_t after = 0;
    for (uint32_t k = u; positions[k] != 3 && k + 1 < positions.size(); ++k) ++after;
    auto member = Member(positions[u], 0, after);
    // Chains in distinct banks: one weight bank per unit, one data bank per group.
    member.weight_addr = 1024 * u;
    member.input_addr = 1024 * (u / std::max(arch.reduction_chain_length, 1));
    member.output_addr = 256 * u;
    if (static_cast<int>(u) == not_ready) member.decs[testing::Raw(U(Mod::LoadTile), U(Mod::Convolution, u))] = true;
    s.modules_[U(Mod::Convolution, u)].queue.push_back(held(member));
  }
  s.StartReadyInstructions();
  std::vector<bool> running;
  for (uint32_t u = 0; u < positions.size(); ++u) running.push_back(s.modules_[U(Mod::Convolution, u)].running);
  return running;
}

TEST(ReductionChainScan, ChainsStartWhenWholeInOneGroupAndReady) {
  const struct {
    const char* name;
    int32_t units, length;
    std::vector<uint32_t> positions;
    int not_ready;
    std::vector<bool> running;
  } cases[] = {
      {"unit 1 ends its group", 4, 2, {0, 1, 3, 0}, -1, {false, false, false, false}},
      {"units 2 and 3", 4, 2, {0, 0, 1, 3}, -1, {false, false, true, true}},
      {"two chains", 4, 2, {1, 3, 1, 3}, -1, {true, true, true, true}},
      {"a non-member between", 3, 3, {1, 0, 3}, -1, {false, false, false}},
      {"first, middle, last", 3, 3, {1, 2, 3}, -1, {true, true, true}},
      {"middle not ready", 3, 3, {1, 2, 3}, 1, {false, false, false}},
      {"one candidate", 2, 2, {1, 0}, -1, {false, false}},
      {"a new first restarts the scan", 3, 3, {1, 1, 3}, -1, {false, true, true}},
      {"length below 2 starts nothing", 2, 1, {1, 3}, -1, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Started(Units(c.units, c.length), c.positions, c.not_ready), c.running);
  }
}

// Member k reads value k + 1 at data address 10 k and weight 1 at weight
// address 100 k, and writes to accumulator address 20 k.
SimReductionRun FillWideInput(Machine& s, testing::Held& held, uint32_t mode, bool accumulate) {
  SimReductionRun run{0, 2, {}};
  for (uint32_t k = 0; k < 3; ++k) {
    auto m = Member(k == 0 ? 1 : k == 2 ? 3 : 2, mode, mode == 2 ? 0 : 2 - k);
    m.input_addr = 10 * k;
    m.weight_addr = 100 * k;
    m.output_addr = 20 * k;
    m.accumulate = accumulate;
    s.data_mem_[0][10 * k] = static_cast<uint8_t>(k + 1);
    s.weight_mem_[0][100 * k] = 1;
    run.instructions.push_back(held(m));
  }
  return run;
}

int Lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ReductionChainEffect, WideInputSumsIntoTheLastMembersAccumulators) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_chain_trace";
  std::filesystem::remove_all(dir);
  testing::Held held;
  Machine s(Units(3, 3), {}, {});
  s.SetTraceTransactions(dir, {});
  const int32_t own0 = s.acc_mem_[0][0], own1 = s.acc_mem_[0][20];
  s.acc_mem_[0][40] = 1000;
  s.Execute(FillWideInput(s, held, 2, false));
  EXPECT_EQ(s.acc_mem_[0][40], 1 + 2 + 3);  // whatever it held
  EXPECT_EQ(s.acc_mem_[0][0], own0);
  EXPECT_EQ(s.acc_mem_[0][20], own1);
  // Only the last member traces: one line per lane.
  EXPECT_EQ(Lines(dir / "conv0" / "ch0.hex"), 0);
  EXPECT_EQ(Lines(dir / "conv2" / "ch0.hex"), 1);

  // The last member's accumulate makes the first add as well.
  s.Execute(FillWideInput(s, held, 2, true));
  EXPECT_EQ(s.acc_mem_[0][40], 12);
  std::filesystem::remove_all(dir);
}

TEST(ReductionChainEffect, SharedDataMembersWriteTheirOwnAccumulators) {
  const auto dir = std::filesystem::temp_directory_path() / "ruvo_chain_trace_shared";
  std::filesystem::remove_all(dir);
  testing::Held held;
  Machine s(Units(3, 3), {}, {});
  s.SetTraceTransactions(dir, {});
  const auto run = FillWideInput(s, held, 0, false);
  for (auto& m : held.list) std::get<vyn::Convolution>(m.instruction).input_addr = 20;
  s.data_mem_[0][20] = 7;
  s.Execute(run);
  // Weight k lies at 100 k: each member multiplies the shared 7 by its 1.
  for (uint32_t k = 0; k < 3; ++k) {
    EXPECT_EQ(s.acc_mem_[0][20 * k], 7) << k;
    EXPECT_EQ(Lines(dir / ("conv" + std::to_string(k)) / "ch0.hex"), 1) << k;
  }
  std::filesystem::remove_all(dir);
}

// A 3x3 convolution over a 4x4 input with pads 1, split into three members
// of one kernel column each.
TEST(ReductionChainEffect, WideKernelEqualsTheWholeKernel) {
  testing::Held held;
  Machine s(Units(3, 3), {}, {});
  for (int a = 0; a < 16; ++a) s.data_mem_[0][a] = static_cast<uint8_t>(a + 1);
  SimReductionRun run{0, 2, {}};
  const uint32_t left_pad[] = {1, 0, 0}, input_addr[] = {0, 0, 1}, input_width[] = {4, 4, 3};
  for (uint32_t k = 0; k < 3; ++k) {
    vyn::Convolution m;
    m.output_height = m.output_width = 4;
    m.input_height = 4;
    m.input_stride = 4;
    m.top_pad = 1;
    m.kernel_height = 3;
    m.kernel_width = 1;
    m.x_stride = m.y_stride = 1;
    m.left_pad = left_pad[k];
    m.input_addr = input_addr[k];
    m.input_width = input_width[k];
    m.weight_addr = 64 * k;
    m.output_addr = 100;
    m.chain_position = k == 0 ? 1 : k == 2 ? 3 : 2;
    m.reduct_mode = 3;
    m.reduct_sync_fix = 2;
    // Kernel column k: weight (ky, k) = 1 + ky + 3 k for (c 0, n 0).
    for (uint32_t ky = 0; ky < 3; ++ky) s.weight_mem_[0][64 * k + 16 * ky] = static_cast<int8_t>(1 + ky + 3 * k);
    run.instructions.push_back(held(m));
  }
  s.Execute(run);
  // Input rows 1 2 3 4 / 5 6 7 8 / 9 10 11 12 / 13 14 15 16; weights by
  // (ky, kx): 1 4 7 / 2 5 8 / 3 6 9.
  // (0,0): 5*1 + 8*2 + 6*5 + 9*6 = 105.
  EXPECT_EQ(s.acc_mem_[0][100], 105);
  // (1,1): 1*1 + 2*4 + 3*7 + 5*2 + 6*5 + 7*8 + 9*3 + 10*6 + 11*9 = 312.
  EXPECT_EQ(s.acc_mem_[0][105], 312);
  // (3,3): 11*1 + 12*4 + 15*2 + 16*5 = 169.
  EXPECT_EQ(s.acc_mem_[0][115], 169);
}

TEST(ReductionChainTiming, ChainStartsCompletesAndReleasesAsOne) {
  // Mode 2, 3x3 over 4x4 on conv 0 and 1: cost 16 + 16 + 14 + 8 * 26 = 254
  // from the first member, release 46 later. Both data addresses lie in
  // bank 0, which has one port: the chain takes it once.
  testing::Held held;
  Machine s(T16(), {}, {});
  for (uint32_t k = 0; k < 2; ++k) {
    vyn::Convolution m;
    m.output_height = m.output_width = 4;
    m.kernel_height = m.kernel_width = 3;
    m.input_addr = 100 * k;
    m.weight_addr = 1024 * k;
    m.output_addr = 0;
    m.chain_position = k == 0 ? 1 : 3;
    m.reduct_mode = 2;
    s.modules_[U(Mod::Convolution, k)].queue.push_back(held(m));
  }
  s.StartReadyInstructions();
  EXPECT_TRUE(s.modules_.at(U(Mod::Convolution, 0)).running);
  EXPECT_TRUE(s.modules_.at(U(Mod::Convolution, 1)).running);
  EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 0}), 0u);
  EXPECT_EQ(s.ports_left_.at({vyn::Mem::WeightMem, 1}), 0u);
  ASSERT_EQ(s.events_.size(), 2u);
  EXPECT_EQ(s.events_.earliest(), 254);
  ASSERT_TRUE(s.RunSubgraph(UnitCode{}));
  EXPECT_EQ(s.now_, 300);  // the release, the last event
  EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 0}), 1u);
  EXPECT_EQ(s.ports_left_.at({vyn::Mem::WeightMem, 0}), 1u);
  EXPECT_EQ(s.modules_.at(U(Mod::Convolution, 1)).started, 1);
  for (uint32_t k = 0; k < 2; ++k) EXPECT_EQ(s.modules_.at(U(Mod::Convolution, k)).start_cycles, std::vector<int64_t>{0});
}

TEST(ReductionChain, InconsistentChainsAreRefused) {
  const auto start = [](vyn::Convolution first, vyn::Convolution last) {
    return RefusalOf<std::runtime_error>([&] {
      testing::Held held;
      Machine s(T16(), {}, {});
      s.modules_[U(Mod::Convolution, 0)].queue.push_back(held(first));
      s.modules_[U(Mod::Convolution, 1)].queue.push_back(held(last));
      s.StartReductionRun(0, 1);
      s.RunSubgraph(UnitCode{});
    });
  };
  auto first = Member(1, 0, 0);
  first.weight_addr = 16;
  auto wide = Member(1, 3, 1);
  wide.left_pad = 0;
  wide.weight_addr = 16;
  auto rising = Member(3, 3, 1);
  rising.left_pad = 1;
  rising.input_width = 1;
  auto unknown = Member(1, 0, 1);
  unknown.reduct_mode = 7;
  const struct {
    vyn::Convolution first, last;
    std::string refusal;
  } cases[] = {
      {first, Member(3, 0, 0), "Check failed: instr.reduct_sync_fix == last - id "},
      {Member(1, 0, 1), Member(3, 1, 0), "Check failed: instr.reduct_mode == reduct_mode "},
      {unknown, Member(3, 0, 0), "Check failed: 0 Unhandled reduction mode"},
      // Shared data needs distinct weights.
      {Member(1, 0, 1), Member(3, 0, 0),
       "Check failed: weight_addrs.size() == run_len && input_addrs.size() == 1 "},
      {wide, rising, "Check failed: in_range(conv->left_pad - prev_conv->left_pad, -1, 0) "},
  };
  for (const auto& c : cases) EXPECT_EQ(start(c.first, c.last), c.refusal);

  // A chain over a unit with nothing queued.
  testing::Held held;
  Machine s(T16(), {}, {});
  s.modules_[U(Mod::Convolution, 0)].queue.push_back(held(Member(1, 0, 1)));
  EXPECT_EQ(RefusalOf<std::runtime_error>([&] { s.StartReductionRun(0, 1); }),
            "Check failed: !(module.running || queue.empty ()) ");
}

}  // namespace
}  // namespace ruvo::sim::detail

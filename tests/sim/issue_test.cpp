/*
 * Tests when the simulator starts an instruction, how long it holds its unit and memory ports, and
 * how the event loop ends. Some tests put records straight into a module's queue and call Ready or
 * StartReductionRun, which isolates one decision; others pass whole programs to RunSubgraph and
 * check the final cycle. Both routes share the machine's clock, semaphores and free port counts,
 * so the tests also check what a run leaves in them for the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "sim/simulator.h"
#include "support/refusal.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::Held;
using testing::Instr;
using ruvo::testing::RefusalOf;
using testing::Raw;
using testing::T16;
using testing::U;
using vyn::Mod;

vyn::LoadTile Tile(uint32_t height, uint32_t width, vyn::AddressList local = {0}) {
  vyn::LoadTile t;
  t.local_addr = std::move(local);
  t.tile_height = height;
  t.tile_width = width;
  t.tile_depth = 16;
  t.stride = width;
  return t;
}

// The release cycle of a lone instruction started at cycle 0: cost plus
// release delay. Starting is enough, so data effects need not run.
int64_t StartedAlone(const SimRecord& record, Mod kind) {
  // Held is declared before the machine and so is destroyed after it, which keeps the queued
  // record alive for as long as the queue exists.
  Held held;
  Machine s(T16(), {}, {});
  s.ext_data_.assign(4096, 0);
  s.modules_[U(kind)].queue.push_back(held(record));
  s.StartReadyInstructions();
  // One start schedules two events, completion and release. Popping from the earliest on leaves
  // the release cycle in last, so for a 4x8 tile load it ends at 32 + 1 = 33.
  EXPECT_EQ(s.events_.size(), 2u);
  int64_t last = 0;
  while (!s.events_.empty()) {
    last = s.events_.earliest();
    s.events_.PopEarliest();
  }
  return last;
}

TEST(SimulatorIssue, CostPlusReleaseOfEveryKind) {
  vyn::StoreTile store;
  store.tile_height = 4;
  store.tile_width = 8;
  vyn::LoadWeight weights;
  weights.dest_addr = {0};
  weights.count = 100;
  vyn::ScaleSetup scale;
  scale.dimension_size = 5;
  vyn::RunPipeline pipeline;
  pipeline.input0_height = pipeline.input0_width = 4;
  vyn::RunScale run_scale;
  run_scale.output_height = run_scale.output_width = 4;
  vyn::RunMaxPool pool;
  pool.output_height = pool.output_width = 4;
  pool.pool_height = pool.pool_width = 2;
  vyn::Convolution conv;
  conv.output_height = conv.output_width = 4;
  conv.kernel_height = conv.kernel_width = 3;
  // The same shape as conv, but is_small brings the release from 300 down to 92, the figure a 1x1
  // kernel has: 46 of cost and 46 of delay.
  vyn::olvet1::Convolution small;
  small.output_height = small.output_width = 4;
  small.kernel_height = small.kernel_width = 3;
  small.is_small = true;
  vyn::DepthwiseConv depthwise;
  depthwise.output_height = depthwise.output_width = 4;
  depthwise.kernel_height = depthwise.kernel_width = 3;
  vyn::DepthwiseConv narrow;
  narrow.output_height = 1;
  narrow.output_width = 2;
  narrow.kernel_height = narrow.kernel_width = 1;

  // Each release is the cost plus the delay of its kind. The tile store is 4 * 8 with no delay,
  // the weight load 100 + 1, the pipeline 4 * 4 + 46 + 5, the pool 64 + 5, and the 3x3 convolution
  // 46 + 8 * 26 = 254 plus 46.
  const struct {
    SimRecord record;
    Mod kind;
    int64_t release;
  } cases[] = {
      {Tile(4, 8), Mod::LoadTile, 33},
      {store, Mod::StoreTile, 32},
      {weights, Mod::LoadWeight, 101},
      {vyn::BiasAddSetup{}, Mod::Act, 2},
      {scale, Mod::Act, 6},
      {pipeline, Mod::Act, 67},
      {run_scale, Mod::Act, 69},
      {pool, Mod::Act, 69},
      {conv, Mod::Convolution, 300},
      {small, Mod::Convolution, 92},
      {depthwise, Mod::DepthwiseConv, 67},
      {narrow, Mod::DepthwiseConv, 19},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartedAlone(c.record, c.kind), c.release) << "alternative " << c.record.index();
  }
}

TEST(SimulatorIssue, CostBeyondSixtyFourBitsNamesTheInstruction) {
  vyn::olvet1::LoadTile huge;
  huge.local_addr = {0};
  // The cost is height times width: (2^32 - 1)^2 = 2^64 - 2^33 + 1. That still fits an unsigned
  // 64-bit integer but not the signed one that cycles are counted in, so the start has to throw
  // instead of wrapping.
  huge.tile_height = huge.tile_width = 0xFFFFFFFFu;
  Held held;
  Machine s(T16(), {}, {});
  s.now_ = 1;
  s.modules_[U(Mod::LoadTile)].queue.push_back(held(huge));
  try {
    s.StartReadyInstructions();
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Cycle count out of range for LoadTile");
  }
}

TEST(SimulatorIssue, TileLoadsIntoOneBankShareItsPorts) {
  for (const auto& [porting, end] : {std::pair{vyn::Arch::OnePort, 66}, {vyn::Arch::TrueDual, 33}}) {
    Machine s(T16(porting), {}, {});
    s.ext_data_.assign(4096, 0);
    // Addresses 0 and 100 both fall in data bank 0, whose size is 1024. With one port the second
    // load waits for the release at 33 and ends at 66; with two ports both run side by side and
    // end at 33.
    const UnitCode code = {{U(Mod::LoadTile, 0), {Instr(Tile(4, 8, {0}))}},
                           {U(Mod::LoadTile, 1), {Instr(Tile(4, 8, {100}))}}};
    ASSERT_TRUE(s.RunSubgraph(code));
    EXPECT_EQ(s.now_, end) << porting;
    EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 0}), porting == vyn::Arch::OnePort ? 1u : 2u);
  }
}

TEST(SimulatorIssue, BankListedTwiceTakesAtMostItsPorts) {
  for (const auto& [porting, taken] : {std::pair{vyn::Arch::OnePort, 1u}, {vyn::Arch::TrueDual, 2u}}) {
    Held held;
    Machine s(T16(porting), {}, {});
    s.ext_data_.assign(4096, 0);
    // Addresses 0 and 8 name bank 0 twice and 1024 names bank 1. The demand of two on bank 0 is
    // capped at the ports it has; without the cap a load like this could never start on one-port
    // memory.
    s.modules_[U(Mod::LoadTile)].queue.push_back(held(Tile(1, 1, {0, 8, 1024})));
    s.StartReadyInstructions();
    EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 0}), (porting == vyn::Arch::OnePort ? 1u : 2u) - taken);
    EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 1}), (porting == vyn::Arch::OnePort ? 0u : 1u));
    // An empty program still works off the pending events, and the release among them gives the
    // ports back.
    ASSERT_TRUE(s.RunSubgraph(UnitCode{}));
    EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 0}), porting == vyn::Arch::OnePort ? 1u : 2u);
  }
}

TEST(SimulatorIssue, ReleaseSignalsOneCycleAfterCompletion) {
  // A load at cycle 100 completes at 132; the store waiting on it starts at
  // 133 and, with no release delay, ends the subgraph at 133 + 32.
  Machine s(T16(), {}, {});
  s.ext_data_.assign(4096, 0);
  s.now_ = 100;
  auto load = Tile(4, 8);
  const auto sema = Raw(U(Mod::LoadTile), U(Mod::StoreTile));
  load.incs[sema] = true;
  // An entry set to false is no signal: the final sema_ holds only the RAW key from load to store,
  // back at 0 after the store took it.
  load.incs[Raw(U(Mod::LoadTile), U(Mod::Convolution))] = false;
  vyn::olvet1::StoreTile store;  // an olvet1 waiter on the vyn signal
  store.tile_height = 4;
  store.tile_width = 8;
  store.stride = 8;
  store.decs[{{Mod::LoadTile, 0}, {Mod::StoreTile, 0}, vyn::olvet1::Mem::DataMem, vyn::DepType::RAW}] = true;
  ASSERT_TRUE(s.RunSubgraph({{U(Mod::StoreTile), {Instr(store)}}, {U(Mod::LoadTile), {Instr(load)}}}));
  EXPECT_EQ(s.now_, 165);
  EXPECT_EQ(s.sema_, (std::map<vyn::Sema, int32_t>{{sema, 0}}));
  EXPECT_EQ(s.modules_.at(U(Mod::StoreTile)).started, 1);
}

TEST(SimulatorIssue, ChainMembersWaitForTheChainFilter) {
  Held held;
  Machine s(T16(), {}, {});
  vyn::Convolution member;
  // A nonzero chain_position makes this a chain member, which the Singles filter must pass over
  // even though nothing else holds it back.
  member.chain_position = 1;
  auto& module = s.modules_[U(Mod::Convolution)];
  module.queue.push_back(held(member));
  EXPECT_FALSE(s.Ready(U(Mod::Convolution), module, ReadyFilter::Singles));
  EXPECT_TRUE(s.Ready(U(Mod::Convolution), module, ReadyFilter::ChainMembers));
  EXPECT_TRUE(s.Ready(U(Mod::Convolution), module, ReadyFilter::Any));
  vyn::Convolution single;
  module.queue.front() = held(single);
  EXPECT_FALSE(s.Ready(U(Mod::Convolution), module, ReadyFilter::ChainMembers));
}

TEST(SimulatorIssue, AddressBeyondTheBanksIsOutOfRange) {
  Held held;
  Machine s(T16(), {}, {});
  auto& module = s.modules_[U(Mod::LoadTile)];
  // Four data banks of 1024 words end at 4095, so 4096 is the first address without a bank.
  module.queue.push_back(held(Tile(1, 1, {4096})));
  EXPECT_THROW(s.Ready(U(Mod::LoadTile), module, ReadyFilter::Singles), std::out_of_range);
}

TEST(SimulatorIssue, SecondPipelineInputByInstructionSet) {
  const Machine s(T16(), {}, {});
  vyn::RunPipeline v;
  // The first input lies in accumulator banks of 256 words, so 300 is in bank 1. The second input
  // and the output lie in data banks of 1024, which puts 1100 in bank 1 and 2100 in bank 2.
  v.input0_addr = 300;
  v.input1_addr = 1100;
  v.output_addr = {2100};
  vyn::olvet1::RunPipeline o;
  o.input0_addr = 300;
  o.input1_addr = 1100;
  o.output_addr = {2100};
  const vyn::Mem acc{vyn::MemType::AccMem, 0};
  const BankList both = {{acc, 1}, {vyn::Mem::DataMem, 1}, {vyn::Mem::DataMem, 2}};
  const BankList one = {{acc, 1}, {vyn::Mem::DataMem, 2}};
  // The selector that brings in the second input differs by instruction set: 4 for vyn and 3 for
  // olvet1. Reading one set's records by the other's rule would reserve a wrong bank list.
  v.pattern_selector = 4;
  o.pattern_selector = 4;
  EXPECT_EQ(s.Banks(v), both);
  EXPECT_EQ(s.Banks(o), one);
  v.pattern_selector = 3;
  o.pattern_selector = 3;
  EXPECT_EQ(s.Banks(v), one);
  EXPECT_EQ(s.Banks(o), both);

  vyn::Convolution wide;
  // With reduct_mode 2 the convolution reserves no accumulator bank, only weights and input; mode
  // 3 brings the list back to three.
  wide.reduct_mode = 2;
  wide.input_addr = 2048;
  EXPECT_EQ(s.Banks(wide), (BankList{{vyn::Mem::WeightMem, 0}, {vyn::Mem::DataMem, 2}}));
  wide.reduct_mode = 3;
  EXPECT_EQ(s.Banks(wide).size(), 3u);
}

constexpr char kLockedHead[] =
    "\n!!! LOCKED !!!\n\nInstructions remaining:\nConvolution<    0> NOT READY    1/  0 0.0 Convolution(";

TEST(SimulatorEventLoop, LockedProgramIsReported) {
  Machine s(T16(), {}, {});
  vyn::Convolution conv;
  // No instruction in the program gives this signal, so the convolution can never start and
  // RunSubgraph returns false instead of throwing.
  conv.decs[Raw(U(Mod::LoadTile), U(Mod::Convolution))] = true;
  const UnitCode code = {{U(Mod::Convolution), {Instr(conv)}}};
  ASSERT_FALSE(s.RunSubgraph(code));
  std::ostringstream report;
  s.DumpLockedState(report);
  const std::string text = report.str();
  EXPECT_EQ(text.rfind(kLockedHead, 0), 0u) << text;
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\n  banks: Mem::WeightMem<0>:0, Mem::DataMem<0>:0, Mem::AccMem<0>:0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "\nSemaphore states:\nSema(LoadTile<0>,Convolution<0>,Mem::DataMem<0>,RAW) = 0\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("\nPorts left:\nMem::DataMem<0>:0 = 1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("Mem::AccMem<0>:5 = 1\n"));
}

TEST(SimulatorEventLoop, BrokenProgramsAreRefusedAndLeaveNothingBehind) {
  Machine s(T16(), {}, {});
  s.ext_data_.assign(16, 0);
  const auto sema = Raw(U(Mod::LoadTile), U(Mod::Convolution));
  auto load = Tile(1, 1);
  load.incs[sema] = true;
  EXPECT_EQ(RefusalOf<std::runtime_error>([&] { s.RunSubgraph({{U(Mod::LoadTile), {Instr(load)}}}); }),
            "Check failed: state == 0 Sema(LoadTile<0>,Convolution<0>,Mem::DataMem<0>,RAW) is left "
            "in inconsistent state after simulation");
  // The signal left by the refused program does not let this conv start.
  vyn::Convolution conv;
  conv.decs[sema] = true;
  EXPECT_FALSE(s.RunSubgraph({{U(Mod::Convolution), {Instr(conv)}}}));
  // Nor does the locked conv hold up the next program.
  EXPECT_TRUE(s.RunSubgraph({{U(Mod::LoadTile), {Instr(Tile(1, 1))}}}));
  EXPECT_EQ(s.ports_left_.at({vyn::Mem::DataMem, 0}), 1u);

  // Two chain members waiting on one signal: the second finds it taken.
  Held held;
  Machine chained(T16(), {}, {});
  // Setting the count by hand stands in for a finished load. The one signal covers unit 0, which
  // takes it down to 0, and the check then fails for unit 1.
  chained.sema_[sema] = 1;
  for (uint32_t k = 0; k < 2; ++k) {
    vyn::Convolution member;
    member.reduct_sync_fix = 1 - k;
    member.decs[sema] = true;
    chained.modules_[U(Mod::Convolution, k)].queue.push_back(held(member));
  }
  EXPECT_EQ(RefusalOf<std::runtime_error>([&] { chained.StartReductionRun(0, 1); }),
            "Check failed: sema_.at(ruvo::Translate(sema)) > 0 ");
}

TEST(SimulatorEventLoop, TimeKeepsCountingAcrossSubgraphs) {
  Machine s(T16(), {}, {});
  s.ext_data_.assign(4096, 0);
  const UnitCode code = {{U(Mod::LoadTile), {Instr(Tile(4, 8))}}};
  // An empty program takes no cycles. The two loads after it take 33 each, the second starting
  // where the first ended, and the started count carries over as well.
  ASSERT_TRUE(s.RunSubgraph(UnitCode{}));
  EXPECT_EQ(s.now_, 0);
  ASSERT_TRUE(s.RunSubgraph(code));
  ASSERT_TRUE(s.RunSubgraph(code));
  EXPECT_EQ(s.now_, 66);
  EXPECT_EQ(s.modules_.at(U(Mod::LoadTile)).started, 2);

  // A zero-sized tile completes and releases within the current cycle.
  ASSERT_TRUE(s.RunSubgraph({{U(Mod::LoadTile), {Instr(Tile(0, 8))}}}));
  // The cost is 0 * 8 = 0, so only the load's release delay of 1 is added to 66.
  EXPECT_EQ(s.now_, 67);
}

}  // namespace
}  // namespace ruvo::sim::detail

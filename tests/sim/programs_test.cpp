// Small hand-built programs through the event loop, with their data
// effects: the cycle each subgraph ends at, and what arrives where.

#include <gtest/gtest.h>

#include <vector>

#include "sim/simulator.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::Instr;
using testing::PutWord;
using testing::Raw;
using testing::T16;
using testing::U;
using vyn::Mod;

vyn::LoadTile Tile(uint32_t height, uint32_t width, uint32_t local = 0) {
  vyn::LoadTile t;
  t.local_addr = {local};
  t.tile_height = height;
  t.tile_width = width;
  t.stride = width;
  return t;
}

vyn::Convolution Conv(uint32_t kernel, uint32_t input_side) {
  vyn::Convolution r;
  r.output_height = r.output_width = 4;
  r.input_height = r.input_width = r.input_stride = input_side;
  r.kernel_height = r.kernel_width = kernel;
  r.x_stride = r.y_stride = 1;
  return r;
}

TEST(SimulatorPrograms, ConvolutionWaitsForItsTile) {
  // The load ends at 32 and signals at 33; the convolution then costs
  // 46 + 8 * 26 for 3x3 (46 for 1x1) and releases 46 later.
  for (const auto& [kernel, end] : {std::pair{1u, 125}, {3u, 333}}) {
    Machine s(T16(), {}, {});
    s.ext_data_.assign(4096, 1);
    const auto sema = Raw(U(Mod::LoadTile), U(Mod::Convolution));
    auto load = Tile(4, 8);
    load.incs[sema] = true;
    auto conv = Conv(kernel, 4);
    conv.input_stride = 8;
    conv.top_pad = conv.left_pad = kernel / 2;
    s.weight_mem_[0][0] = 1;
    conv.decs[sema] = true;
    ASSERT_TRUE(s.RunSubgraph({{U(Mod::LoadTile), {Instr(load)}}, {U(Mod::Convolution), {Instr(conv)}}}));
    EXPECT_EQ(s.now_, end) << kernel;
    EXPECT_EQ(s.modules_.at(U(Mod::Convolution)).start_cycles, std::vector<int64_t>{33});
    // Lane 0 of the loaded ones, weight 1 at (c 0, n 0) of the first point.
    EXPECT_EQ(s.acc_mem_[0][5], 1);
  }
}

TEST(SimulatorPrograms, LoadConvolvePipelineStore) {
  // Setup and tile start at 0; the weights share weight bank 0 with the
  // setup: at 2 with one port, at 0 with two. Conv 254 + 46, pipeline
  // 16 + 46 + 5, store 16.
  struct Case {
    vyn::Arch::MemoryPorting porting;
    int64_t weights, conv, pipeline, store, end;
  };
  for (const auto& [porting, weights_start, conv_start, pipeline_start, store_start, end] :
       {Case{vyn::Arch::OnePort, 2, 147, 447, 514, 530}, Case{vyn::Arch::TrueDual, 0, 145, 445, 512, 528}}) {
    SCOPED_TRACE(porting);
    Machine s(T16(porting), {}, {});
    s.ext_data_.assign(4096, 0);
    s.ext_weights_.assign(144 * 16, 0);
    // A 6x6 tile of 2 in lane 0; weight 1 at every point for (c 0, n 0).
    for (int p = 0; p < 36; ++p) s.ext_data_[16 * p] = 2;
    for (int k = 0; k < 9; ++k) s.ext_weights_[16 * (16 * k)] = 1;
    PutWord(s, 200, 7);  // the bias, read by the setup at cycle 0

    const auto weights = vyn::Sema{U(Mod::LoadWeight), U(Mod::Convolution), vyn::Mem::WeightMem, vyn::DepType::RAW};
    const auto tile = Raw(U(Mod::LoadTile), U(Mod::Convolution));
    const auto acc = vyn::Sema{U(Mod::Convolution), U(Mod::Act), kAccMem, vyn::DepType::RAW};
    const auto out = Raw(U(Mod::Act), U(Mod::StoreTile));

    vyn::LoadWeight w;
    w.dest_addr = {0};
    w.count = 144;
    w.incs[weights] = true;
    auto load = Tile(6, 6);
    load.incs[tile] = true;
    auto conv = Conv(3, 6);
    conv.decs[weights] = conv.decs[tile] = true;
    conv.incs[acc] = true;
    vyn::BiasAddSetup bias{true, 200, {}, {}};
    // x 1 at slot 1 and slot 0.
    PutWord(s, 300, 1 << 26);
    vyn::RequantizeSetup slot1;
    slot1.slot_selector = 1;
    slot1.weight_addr = 300;
    vyn::RequantizeSetup slot0 = slot1;
    slot0.slot_selector = 0;
    s.Execute(U(Mod::Act), slot1, {});
    s.Execute(U(Mod::Act), slot0, {});
    vyn::RunPipeline run;
    run.pattern_selector = 3;
    run.output_addr = {1024};
    run.output_stride = 4;
    run.input0_height = run.input0_width = 4;
    run.decs[acc] = true;
    run.incs[out] = true;
    vyn::StoreTile store;
    store.local_addr = 1024;
    store.ddr_offset = 2048;
    store.tile_height = store.tile_width = 4;
    store.stride = 4;
    store.decs[out] = true;

    ASSERT_TRUE(s.RunSubgraph({{U(Mod::LoadWeight), {Instr(w)}},
                               {U(Mod::LoadTile), {Instr(load)}},
                               {U(Mod::Convolution), {Instr(conv)}},
                               {U(Mod::Act), {Instr(bias), Instr(run)}},
                               {U(Mod::StoreTile), {Instr(store)}}}));
    EXPECT_EQ(s.now_, end);
    const auto starts = [&](vyn::Mod kind) { return s.modules_.at(U(kind)).start_cycles; };
    EXPECT_EQ(starts(Mod::LoadWeight), std::vector<int64_t>{weights_start});
    EXPECT_EQ(starts(Mod::LoadTile), std::vector<int64_t>{0});
    EXPECT_EQ(starts(Mod::Convolution), std::vector<int64_t>{conv_start});
    EXPECT_EQ(starts(Mod::Act), (std::vector<int64_t>{0, pipeline_start}));
    EXPECT_EQ(starts(Mod::StoreTile), std::vector<int64_t>{store_start});
    // Nine points of 2, plus the bias 7: 25 in channel 0 of every pixel.
    const std::vector<uint8_t> pixel(s.ext_data_.begin() + 2048, s.ext_data_.begin() + 2048 + 16);
    EXPECT_EQ(pixel[0], 25);
    EXPECT_EQ(pixel[1], 7);
    EXPECT_EQ(s.ext_data_[2048 + 16 * 15], 25);
  }
}

TEST(SimulatorPrograms, PoolInAndOutOfOneBankHoldsItsPorts) {
  // The pool lists data bank 0 twice: both ports with TrueDual, the one with
  // OnePort. The load into that bank waits for its release at 64 + 5.
  for (const auto porting : {vyn::Arch::OnePort, vyn::Arch::TrueDual}) {
    Machine s(T16(porting), {}, {});
    s.ext_data_.assign(4096, 3);
    s.data_mem_[0][0] = 9;
    vyn::RunMaxPool pool;
    pool.output_addr = {500};
    pool.output_height = pool.output_width = 4;
    pool.input_height = pool.input_width = pool.input_stride = 8;
    pool.pool_height = pool.pool_width = 2;
    pool.x_stride = pool.y_stride = 2;
    ASSERT_TRUE(s.RunSubgraph({{U(Mod::Act), {Instr(pool)}}, {U(Mod::LoadTile), {Instr(Tile(4, 8))}}}));
    EXPECT_EQ(s.now_, 102) << porting;
    EXPECT_EQ(s.modules_.at(U(Mod::LoadTile)).start_cycles, std::vector<int64_t>{69});
    EXPECT_EQ(s.data_mem_[0][500], 9);  // pooled before the load replaced the byte
    EXPECT_EQ(s.data_mem_[0][0], 3);
  }
}

}  // namespace
}  // namespace ruvo::sim::detail

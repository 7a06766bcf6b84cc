#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>
#include <stdexcept>

#include "sim/simulator.h"
#include "support/sim_fixtures.h"

namespace ruvo::sim::detail {
namespace {

using testing::Instr;
using testing::T16;
using testing::U;
using vyn::Mod;

// An image whose byte i holds i + 1.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

std::vector<uint8_t> Pixel(const Machine& s, uint32_t address) {
  std::vector<uint8_t> lanes;
  for (const auto& lane : s.data_mem_) lanes.push_back(lane.at(address));
  return lanes;
}

void RunAlone(Machine& s, Mod kind, SimInstruction instruction) {
  ASSERT_TRUE(s.RunSubgraph({{U(kind), {std::move(instruction)}}}));
}

TEST(SimulatorTransfers, LoadTileFillsLanesPastItsDepth) {
  struct Case {
    uint32_t depth;
    bool duplicate;
    std::vector<uint8_t> second_pixel;  // pixel (0, 1) of the tile
  } cases[] = {
      {3, false, {4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {3, true, {4, 5, 6, 0, 4, 5, 6, 0, 4, 5, 6, 0, 4, 5, 6, 0}},
      {0, false, {17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},  // 0: all lanes
  };
  for (const auto& c : cases) {
    Machine s(T16(), {}, {});
    s.ext_data_ = Counting(256);
    vyn::olvet1::LoadTile load;
    load.local_addr = {10, 2000};
    load.tile_height = 2;
    load.tile_width = 2;
    load.tile_depth = c.depth;
    load.stride = 2;
    load.duplicate = c.duplicate;
    RunAlone(s, Mod::LoadTile, Instr(load));
    EXPECT_EQ(Pixel(s, 11), c.second_pixel) << c.depth << c.duplicate;
    EXPECT_EQ(Pixel(s, 2001), c.second_pixel);
  }
}

TEST(SimulatorTransfers, RowPitchAndImageStride) {
  Machine s(T16(), {}, {});
  s.ext_data_ = Counting(256);
  vyn::LoadTile load;
  load.local_addr = {0};
  load.tile_height = 2;
  load.tile_width = 1;
  load.tile_depth = 1;
  load.stride = 5;         // the second row starts 5 pixels on
  load.local_stride = 7;   // and lands 7 words on
  RunAlone(s, Mod::LoadTile, Instr(load));
  EXPECT_EQ(s.data_mem_[0][0], 1);
  EXPECT_EQ(s.data_mem_[0][7], 6);
  EXPECT_EQ(s.data_mem_[0][1], 0);
}

TEST(SimulatorTransfers, StoreWritesEveryLaneAndWeightsReachEveryDestination) {
  Machine s(T16(), {}, {});
  s.ext_data_.assign(64, 0);
  for (int c = 0; c < 16; ++c) s.data_mem_[c][3] = static_cast<uint8_t>(100 + c);
  vyn::StoreTile store;
  store.local_addr = 3;
  store.ddr_offset = 16;
  store.tile_height = store.tile_width = 1;
  RunAlone(s, Mod::StoreTile, Instr(store));
  EXPECT_EQ(s.ext_data_[15], 0);
  EXPECT_EQ(s.ext_data_[16], 100);
  EXPECT_EQ(s.ext_data_[31], 115);

  s.ext_weights_ = Counting(48);
  s.ext_weights_[47] = 0xF0;
  vyn::LoadWeight weights;
  weights.dest_addr = {5, 1500};
  weights.ddr_offset = 16;
  weights.count = 2;
  RunAlone(s, Mod::LoadWeight, Instr(weights));
  EXPECT_EQ(s.weight_mem_[0][5], 17);
  EXPECT_EQ(s.weight_mem_[15][6], -16);
  EXPECT_EQ(s.weight_mem_[15][1501], -16);
  EXPECT_EQ(s.weight_mem_[0][7], 0);
}

// Weight loads move blocks of eight words by eight lanes; every case must
// leave what element order leaves (word i, then lane c, then destination d:
// lane c at d + i takes image byte offset + lanes * i + c), with counts and
// lanes that end inside a block, and destinations that overlap, where the
// later word written wins.
TEST(SimulatorTransfers, WeightLoadsLeaveTheBytesOfElementOrder) {
  struct Case {
    int32_t lanes;
    uint32_t count;
    vyn::AddressList destinations;
  } cases[] = {
      {16, 13, {5}},
      {16, 16, {0, 40}},
      {16, 13, {5, 9}},
      {12, 20, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lanes) + " lanes, count " + std::to_string(c.count));
    vyn::Arch arch = T16();
    arch.channels = c.lanes;
    Machine s(arch, {}, {});
    s.ext_weights_ = Counting(400);
    vyn::LoadWeight weights;
    weights.dest_addr = c.destinations;
    weights.ddr_offset = 7;
    weights.count = c.count;
    RunAlone(s, Mod::LoadWeight, Instr(weights));
    std::vector<std::vector<int8_t>> want(c.lanes, std::vector<int8_t>(80, 0));
    for (uint32_t i = 0; i < c.count; ++i) {
      for (int32_t lane = 0; lane < c.lanes; ++lane) {
        for (uint32_t d : c.destinations) want[lane][d + i] = static_cast<int8_t>(s.ext_weights_[7 + c.lanes * i + lane]);
      }
    }
    for (int32_t lane = 0; lane < c.lanes; ++lane) {
      EXPECT_EQ(std::vector<int8_t>(s.weight_mem_[lane].begin(), s.weight_mem_[lane].begin() + 80), want[lane])
          << "lane " << lane;
    }
  }
}

// Tile loads move each row as a transpose of its pixels; every case must
// leave what element order leaves (row h, pixel w, lane c, address a: lane
// c at a + h * pitch + w takes image byte offset + depth * (h * stride + w)
// + k, k = c or with duplicates c modulo the merge, below the depth, 0 above
// it), also where rows or addresses overlap.
TEST(SimulatorTransfers, TileLoadsLeaveTheBytesOfElementOrder) {
  struct Case {
    uint32_t depth;
    uint32_t width;
    uint32_t local_stride;
    vyn::AddressList addresses;
    bool duplicate = false;
  } cases[] = {
      {16, 11, 0, {4}},
      {20, 9, 12, {0, 300}},
      {5, 10, 0, {2}},
      {16, 11, 0, {0, 5}},  // addresses overlap
      {16, 11, 6, {3}},     // rows overlap
      {3, 10, 0, {2, 200}, true},
      {6, 9, 12, {1}, true},  // deeper than the merge
      {3, 11, 6, {3}, true},
      {3, 11, 0, {0, 5}, true},
  };
  const uint32_t merge = static_cast<uint32_t>(T16().data_row_merge);
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth) + ", width " + std::to_string(c.width) +
                 (c.duplicate ? ", duplicate" : ""));
    Machine s(T16(), {}, {});
    s.ext_data_ = Counting(1200);
    vyn::LoadTile load;
    load.local_addr = c.addresses;
    load.ddr_offset = 3;
    load.tile_height = 2;
    load.tile_width = c.width;
    load.tile_depth = c.depth;
    load.stride = c.width + 2;
    load.local_stride = c.local_stride;
    load.duplicate = c.duplicate;
    RunAlone(s, Mod::LoadTile, Instr(load));
    const uint32_t pitch = c.local_stride != 0 ? c.local_stride : c.width;
    std::vector<std::vector<uint8_t>> want(16, std::vector<uint8_t>(400, 0));
    for (uint32_t h = 0; h < 2; ++h) {
      for (uint32_t w = 0; w < c.width; ++w) {
        for (uint32_t lane = 0; lane < 16; ++lane) {
          const uint32_t k = c.duplicate ? lane % merge : lane;
          const uint8_t value = k < c.depth ? s.ext_data_[3 + c.depth * (h * load.stride + w) + k] : 0;
          for (uint32_t a : c.addresses) want[lane][a + h * pitch + w] = value;
        }
      }
    }
    for (uint32_t lane = 0; lane < 16; ++lane) {
      EXPECT_EQ(std::vector<uint8_t>(s.data_mem_[lane].begin(), s.data_mem_[lane].begin() + 400), want[lane])
          << "lane " << lane;
    }
  }
}

TEST(SimulatorTransfers, ReadsPastTheImageAreOutOfRange) {
  Machine s(T16(), {}, {});
  s.ext_data_.assign(15, 0);
  vyn::LoadTile load;
  load.local_addr = {0};
  load.tile_height = load.tile_width = 1;
  EXPECT_THROW(RunAlone(s, Mod::LoadTile, Instr(load)), std::out_of_range);
}

// A 1 x 2 x 2 x 2 reference tensor, two channels stored per pixel.
struct ReferenceCase : ::testing::Test {
  std::vector<uint8_t> reference = {1, 2, 3, 4, 5, 6, 7, 8};
  Machine s{T16(), {{"t", reference.data()}}, {{"t", ir::Shape{{1, 2, 2, 2}, 4, 8}}}};

  SimInstruction Load() {
    s.ext_data_ = Counting(8);
    vyn::LoadTile load;
    load.local_addr = {0};
    load.tile_height = load.tile_width = 2;
    load.tile_depth = 2;
    load.stride = 2;
    SimInstruction i = Instr(load);
    i.location.tensor.id = "t";
    return i;
  }
};

TEST_F(ReferenceCase, MatchingTilePasses) { RunAlone(s, Mod::LoadTile, Load()); }

TEST_F(ReferenceCase, MismatchNamesThePositionAndStops) {
  SimInstruction load = Load();
  s.ext_data_[5] = 60;
  ::testing::internal::CaptureStderr();
  try {
    RunAlone(s, Mod::LoadTile, load);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Output mismatch found during execution");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Output mismatch at 5, reference: 6, got: 60\n"
            "Node (load tile): t, tile: Tile[(0,0), (0,0)]: (h=1, w= 0, c=1)\n");
}

TEST_F(ReferenceCase, SkippedInstructionIsNotCompared) {
  SimInstruction load = Load();
  load.location.skip_check = true;
  s.ext_data_[5] = 60;
  RunAlone(s, Mod::LoadTile, load);
  EXPECT_EQ(s.data_mem_[1][2], 60);
}

TEST_F(ReferenceCase, ReferenceIndexPastTheTensorIsOutOfRange) {
  SimInstruction load = Load();
  load.location.y_offset = 5;
  EXPECT_THROW(RunAlone(s, Mod::LoadTile, load), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::sim::detail

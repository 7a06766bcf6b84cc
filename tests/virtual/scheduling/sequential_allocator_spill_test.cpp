// Spilling in the sequential allocator: hand-built linear code on one small
// data bank, so that the buffers live at one position exceed it. New ids
// come from subgraph 1 (instruction 1.n, buffers D1.n, S1.n) and stand out
// from the fixture's own (0.n).

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/spill_areas.h"
#include "config/scheduler_config.h"
#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/passes/pass_lower.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/consecutive_windows.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/result_checker.h"
#include "virtual/scheduling/sequential_allocator.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

// Single steps of an attempt on fresh tables of the rig's code.
struct SpillProbe {
  static void Begin(SequentialAllocator& a, int64_t position) {
    a.BeginAttempt();
    a.cur_pos_ = position;
  }
  static void Cut(SequentialAllocator& a, const buffer::XBuf& buf) { a.CutBuffer(buf, 1); }
  static bool MayCut(const SequentialAllocator& a, const buffer::XBuf& buf, bool relaxed) {
    return a.CanCutBuffer(buf, relaxed);
  }
  static buffer::XBuf Copy(SequentialAllocator& a, instructions::InstrId at,
                           instructions::InstrId load) {
    return a.Duplicate(at, a.code_(load));
  }
  static void CopyFor(SequentialAllocator& a, instructions::InstrId load, const buffer::XBuf& buf,
                      std::vector<instructions::InstrId> readers) {
    a.Duplicate(load, buf, std::move(readers));
  }
  static bool Drop(SequentialAllocator& a, const buffer::XBuf& buf, instructions::InstrId load) {
    return a.DeleteDuplicate(buf, a.code_(load));
  }
  static void Rewire(SequentialAllocator& a, instructions::InstrId id, const buffer::XBuf& from,
                     const buffer::XBuf& to) {
    a.Rewire(&a.code_(id), from, to);
  }
  static const SequentialAllocator::Code& Code(const SequentialAllocator& a) { return a.code_; }
};

namespace {

using buffer::XBuf;
using instructions::ActRegular;
using instructions::FillTile;
using instructions::InstrId;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::MergeSubTiles;
using instructions::RunMaxPool;
using instructions::SpillTile;
using instructions::StoreTile;
using instructions::VirtualInstruction;
using instructions::Convolution;
using instructions::InterconnectType;
using testing::A;
using testing::D;
using testing::Id;
using testing::S;
using testing::W;

SchedulerConfig Config() {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load("{}"));
  return config;
}

LoadTile Tile(buffer::Buffer<buffer::DATA> dest, int32_t h, int32_t w) {
  LoadTile load = testing::LoadTileInto(dest);
  load.h = h;
  load.w = w;
  return load;
}

// An act writing an h x w sub-tile at offset into a tile of rows `stride`
// wide; it reads no buffer.
ActRegular SubTile(buffer::Buffer<buffer::DATA> dest, int32_t h, int32_t w, int32_t offset,
                   int32_t stride) {
  ActRegular act = testing::ActInto(dest, A(0, 0));
  act.i0H = h;
  act.i0W = w;
  act.osub_off = offset;
  act.out_stride = stride;
  return act;
}

MergeSubTiles Merge(buffer::Buffer<buffer::DATA> dest, std::vector<buffer::Buffer<buffer::DATA>> inputs,
                    int32_t h, int32_t w) {
  return MergeSubTiles{.dest_buf = dest, .inputs = std::move(inputs), .oH = h, .oW = w};
}

// One data bank of bank_size pixels.
struct Rig {
  explicit Rig(int32_t bank_size) {
    arch.data_mem_banks = 1;
    arch.data_mem_bank_size = bank_size;
    comp_traits.set_empty_key(InstrId{0});
  }

  // A convolution of interconnect group `group` reading data, on its own
  // super convolution.
  Rig& Member(InstrId id, buffer::Buffer<buffer::DATA> data, InterconnectGroupId group) {
    const auto sc = static_cast<SuperConvId>(id.Number());
    Add(testing::ConvInto(A(0, static_cast<uint32_t>(sc)), data), id);
    comp_traits[id] = CompTraits{sc};
    solution.super_conv_unit_of[sc] = {Module::CONVOLUTION, 0};
    solution.interconnect_group_of[id] = group;
    auto& members = solution.interconnect_groups[group];
    members.id = group;
    members.type = InterconnectType::SharedData;
    members.convs.push_back(id);
    return *this;
  }

  // The buffer's own bank: tried without the rule that keeps it apart from
  // the buffers its writer reads or writes.
  void Own(const XBuf& buf) { solution.bank_of[BufInstance{buf, 0}] = {Memory::DATA_M, 0}; }

  template <class Record>
  Rig& Add(Record record, InstrId id) {
    record.id = id;
    code.insertAt(record, code.end());
    return *this;
  }

  SequentialAllocator& Make() {
    allocator.emplace(arch, config, "sg", code, random, comp_traits, solution, &bars);
    return *allocator;
  }
  // Allocates and checks the placement against the final code.
  const SequentialAllocator& Run() {
    Make().DoIt();
    testing::CheckResult(arch, {{}, allocator->placement(), allocator->code()});
    return *allocator;
  }

  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  SchedulerConfig config = Config();
  SequentialAllocator::Code code{std::make_shared<instructions::IdGen>(testing::Raw(1, 0))};
  Solution solution;
  CompTraitsTable comp_traits;
  ProgressBars bars;
  Random random{arch};
  std::optional<SequentialAllocator> allocator;
};

// "id kind dests<-sources" per instruction, in program order.
std::vector<std::string> Listing(const SequentialAllocator::Code& code) {
  static const char* const kKinds[] = {"LoadW", "Load",  "Fill",  "Store", "Spill", "Conv",
                                       "Act",   "ActR",  "DW",    "Up",    "Pool",  "Merge",
                                       "DumW",  "DumD",  "DumSW", "DumSD"};
  std::vector<std::string> lines;
  for (const InstrId id : code) {
    const VirtualInstruction& instruction = code(id);
    std::string line = to_string(id) + " " + kKinds[instruction.index()] + " ";
    const auto join = [&line](const std::vector<XBuf>& bufs) {
      for (size_t i = 0; i < bufs.size(); ++i) line += (i ? "," : "") + testing::Text(bufs[i]);
    };
    join(instructions::GetDestinations(instruction));
    line += "<-";
    join(instructions::GetSources(instruction));
    lines.push_back(line);
  }
  return lines;
}

using Lines = std::vector<std::string>;

// The lowered fills of the allocated code, in program order, its one spill
// slot placed at the start of the external bank: external address 1000.
std::vector<LoadTile> LoweredFills(const SequentialAllocator& allocator, const vyn::Arch& arch) {
  const SequentialAllocator::Code& code = allocator.code();
  std::map<InstrId, Unit> units;
  for (const InstrId id : code) units[id] = {Module::LOAD_TILE, 0};
  EXPECT_EQ(allocator.placement().at(S(1, 1)).offset, 0);
  const SpillAreas areas = AllocateSpillAreas(1000, arch, allocator.placement());
  EXPECT_EQ(areas.offsets.at(S(1, 1)), 1000);
  const LoweredCode lowered = PassLower(code, areas.offsets, units, arch);
  std::vector<LoadTile> fills;
  for (const InstrId id : lowered.code) {
    const auto* load = std::get_if<LoadTile>(&lowered.code(id));
    if (load != nullptr && load->is_fill) fills.push_back(*load);
  }
  return fills;
}

TEST(SpillWindows, NeighboursInAddressOrderSmallestFirst) {
  struct Case {
    const char* name;
    std::vector<WindowCandidate> candidates;
    std::vector<std::vector<XBuf>> want;
  };
  const int64_t big = std::numeric_limits<int32_t>::max() - 1;
  const Case cases[] = {
      // Offsets 0, 4, 6, 8; sizes 4, 2, 2, 4; live 10, 5, 9, 3 positions.
      {"four",
       {{D(0, 8), 8, 4, 3}, {D(0, 0), 0, 4, 10}, {D(0, 6), 6, 2, 9}, {D(0, 4), 4, 2, 5}},
       {{D(0, 6)},
        {D(0, 4)},
        {D(0, 0)},
        {D(0, 8)},
        {D(0, 4), D(0, 6)},
        {D(0, 0), D(0, 4)},
        {D(0, 6), D(0, 8)},
        {D(0, 0), D(0, 4), D(0, 6)},
        {D(0, 4), D(0, 6), D(0, 8)},
        {D(0, 0), D(0, 4), D(0, 6), D(0, 8)}}},
      // Pair totals 2^31 - 1 and 2^31: in 32 bits the second would wrap
      // below the first.
      {"totals",
       {{D(0, 1), 0, 1, 1}, {D(0, 2), 1, big, 1}, {D(0, 3), 2, 2, 1}},
       {{D(0, 1)},
        {D(0, 3)},
        {D(0, 2)},
        {D(0, 1), D(0, 2)},
        {D(0, 2), D(0, 3)},
        {D(0, 1), D(0, 2), D(0, 3)}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConsecutiveWindows(c.candidates), c.want);
  }
}

// The four rewrites on an 8-pixel bank. The buffer that finds no room is
// Dx, the load at position p; | marks it below.
TEST(SequentialAllocatorSpill, RewritesOfOneVictim) {
  struct Case {
    const char* name;
    int32_t bank_size;
    void (*build)(Rig&);
    Lines want;
  };
  const Case cases[] = {
      // L ... | ... f1 becomes | L, f1.
      {"move",
       8,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(Tile(D(0, 2), 2, 3), Id(0, 2))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 4));
       },
       {"0.2 Load D0.2<-", "0.3 Store <-D0.2", "0.1 Load D0.1<-", "0.4 Store <-D0.1"}},
      // Two readers ahead: a copy before the first, both read it, L goes.
      {"copy",
       8,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(Tile(D(0, 2), 2, 3), Id(0, 2))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 4))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 5));
       },
       {"0.2 Load D0.2<-", "0.3 Store <-D0.2", "1.1 Load D1.1<-", "0.4 Store <-D1.1",
        "0.5 Store <-D1.1"}},
      // e1 already passed keeps reading b from L.
      {"copy after a passed reader",
       8,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 2))
             .Add(Tile(D(0, 2), 2, 3), Id(0, 3))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 4))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 5));
       },
       {"0.1 Load D0.1<-", "0.2 Store <-D0.1", "0.3 Load D0.2<-", "0.4 Store <-D0.2",
        "1.1 Load D1.1<-", "0.5 Store <-D1.1"}},
      // L writes b and b2: the copy serves f1, b2 becomes L's dest.
      {"copy of a load with two destinations",
       12,
       [](Rig& r) {
         LoadTile both = Tile(D(0, 1), 2, 2);
         both.duplicates = {D(0, 3)};
         r.Add(both, Id(0, 1))
             .Add(testing::StoreOf(D(0, 3)), Id(0, 2))
             .Add(Tile(D(0, 2), 3, 3), Id(0, 3))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 4))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 5));
         r.Own(D(0, 1));
         r.Own(D(0, 3));
       },
       {"0.1 Load D0.3<-", "0.2 Store <-D0.3", "0.3 Load D0.2<-", "0.4 Store <-D0.2",
        "1.1 Load D1.1<-", "0.5 Store <-D1.1"}},
      // A computed tile: spilled after its producer, filled before its
      // first reader; every reader, the passed one too, reads the fill.
      {"spill and fill",
       8,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(RunMaxPool{.dest = D(0, 2), .dbuf = D(0, 1), .toh = 2, .tow = 2}, Id(0, 2))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
             .Add(Tile(D(0, 3), 2, 3), Id(0, 4))
             .Add(testing::StoreOf(D(0, 3)), Id(0, 5))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 6));
         r.Own(D(0, 1));
         r.Own(D(0, 2));
       },
       // The fill then stands in the way too: a fill is a load, so the
       // second attempt copies it for the reader still ahead.
       {"0.1 Load D0.1<-", "0.2 Pool D0.2<-D0.1", "1.1 Spill S1.1<-D0.2", "1.2 Fill D1.1<-S1.1",
        "0.3 Store <-D1.1", "0.4 Load D0.3<-", "0.5 Store <-D0.3", "1.3 Fill D1.2<-S1.1",
        "0.6 Store <-D1.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.bank_size);
    c.build(rig);
    EXPECT_EQ(Listing(rig.Run().code()), c.want);
  }
}

// The fill of a whole tile has the tile's size, its row width as stride and
// offset 0, with the producer's batch and location; the new records have
// batch-0 id 0.
TEST(SequentialAllocatorSpill, SpillAndFillRecords) {
  Rig rig(8);
  RunMaxPool pool{.dest = D(0, 2), .dbuf = D(0, 1), .toh = 1, .tow = 3};
  pool.location.id = 77;
  pool.batch = 2;
  pool.b0 = Id(0, 9);
  rig.Add(Tile(D(0, 1), 1, 3), Id(0, 1))
      .Add(pool, Id(0, 2))
      .Add(Tile(D(0, 3), 2, 3), Id(0, 4))
      .Add(testing::StoreOf(D(0, 3)), Id(0, 5))
      .Add(testing::StoreOf(D(0, 2)), Id(0, 6));
  rig.Own(D(0, 1));
  rig.Own(D(0, 2));
  const auto& code = rig.Run().code();
  const auto& spill = std::get<SpillTile>(code(Id(1, 1)));
  EXPECT_EQ(spill.dest_buf, S(1, 1));
  EXPECT_EQ(spill.databuf, D(0, 2));
  EXPECT_EQ(spill.h, 1);
  EXPECT_EQ(spill.w, 3);
  EXPECT_EQ(spill.location.id, 77);
  EXPECT_EQ(spill.batch, 2);
  EXPECT_EQ(spill.b0, InstrId{});
  const auto& fill = std::get<FillTile>(code(Id(1, 2)));
  EXPECT_EQ(fill.dest, D(1, 1));
  EXPECT_EQ(fill.spill, S(1, 1));
  EXPECT_EQ(fill.h, 1);
  EXPECT_EQ(fill.w, 3);
  EXPECT_EQ(fill.stride, 3);
  EXPECT_EQ(fill.offset, 0);
  EXPECT_EQ(fill.location.id, 77);
  EXPECT_EQ(fill.batch, 2);
  EXPECT_EQ(fill.b0, InstrId{});
}

// Two pools whose outputs are spilled one after the other: each slot is
// placed in the external bank, the second behind the first though the
// first is dead by then, and the lowered stores and fills use the
// addresses of those places.
TEST(SequentialAllocatorSpill, SpillSlotsInTheExternalBank) {
  Rig rig(8);
  for (uint32_t k = 0; k < 2; ++k) {
    const uint32_t n = 5 * k;
    rig.Add(Tile(D(0, n + 1), 1, 3), Id(0, n + 1))
        .Add(RunMaxPool{.dest = D(0, n + 2), .dbuf = D(0, n + 1), .toh = 1, .tow = 3}, Id(0, n + 2))
        .Add(Tile(D(0, n + 3), 2, 3), Id(0, n + 3))
        .Add(testing::StoreOf(D(0, n + 3)), Id(0, n + 4))
        .Add(testing::StoreOf(D(0, n + 2)), Id(0, n + 5));
    rig.Own(D(0, n + 1));
    rig.Own(D(0, n + 2));
  }
  const SequentialAllocator& allocator = rig.Run();
  EXPECT_EQ(Listing(allocator.code()),
            (Lines{"0.1 Load D0.1<-", "0.2 Pool D0.2<-D0.1", "1.1 Spill S1.1<-D0.2", "0.3 Load D0.3<-",
                   "0.4 Store <-D0.3", "1.2 Fill D1.1<-S1.1", "0.5 Store <-D1.1", "0.6 Load D0.6<-",
                   "0.7 Pool D0.7<-D0.6", "1.3 Spill S1.2<-D0.7", "0.8 Load D0.8<-", "0.9 Store <-D0.8",
                   "1.4 Fill D1.2<-S1.2", "0.10 Store <-D1.2"}));
  EXPECT_EQ(allocator.placement().at(S(1, 1)), (PhysicalBuffer{Memory::DDR_DATA_M, 0, 3}));
  EXPECT_EQ(allocator.placement().at(S(1, 2)), (PhysicalBuffer{Memory::DDR_DATA_M, 3, 3}));

  std::map<InstrId, Unit> units;
  for (const InstrId id : allocator.code()) units[id] = {Module::LOAD_TILE, 0};
  const SpillAreas areas = AllocateSpillAreas(1000, rig.arch, allocator.placement());
  const int32_t channels = rig.arch.channels;
  EXPECT_EQ(areas.spill_size, 6 * channels);
  const LoweredCode lowered = PassLower(allocator.code(), areas.offsets, units, rig.arch);
  std::vector<int64_t> stores;
  std::vector<int64_t> fills;
  for (const InstrId id : lowered.code) {
    if (const auto* store = std::get_if<StoreTile>(&lowered.code(id)); store != nullptr && store->is_spill) {
      stores.push_back(store->bufferAddr);
    }
    if (const auto* load = std::get_if<LoadTile>(&lowered.code(id)); load != nullptr && load->is_fill) {
      fills.push_back(int64_t{load->addr} + load->addr_offset);
    }
  }
  const std::vector<int64_t> slots{1000, 1000 + 3 * channels};
  EXPECT_EQ(stores, slots);
  EXPECT_EQ(fills, slots);
}

// A 4x4 merged tile of sub-tiles a1 (offset 0), a2 (2), a3 (8) on a
// 20-pixel bank: a load after a2 finds no room. The first try leaves the
// tile alone (its merge is ahead), the second spills s1, s2 merged by a new
// merge and fills them back right before the old one.
TEST(SequentialAllocatorSpill, PartialSpillOfAMergedTile) {
  Rig rig(20);
  MergeSubTiles merge = Merge(D(0, 9), {D(0, 1), D(0, 2), D(0, 3)}, 4, 4);
  merge.batch = 1;
  rig.Add(SubTile(D(0, 1), 2, 2, 0, 4), Id(0, 1))
      .Add(SubTile(D(0, 2), 2, 2, 2, 4), Id(0, 2))
      .Add(Tile(D(0, 5), 2, 3), Id(0, 3))
      .Add(testing::StoreOf(D(0, 5)), Id(0, 4))
      .Add(SubTile(D(0, 3), 2, 2, 8, 4), Id(0, 5))
      .Add(merge, Id(0, 6))
      .Add(Tile(D(0, 6), 1, 1), Id(0, 7))
      .Add(testing::StoreOf(D(0, 9)), Id(0, 8))
      .Add(testing::StoreOf(D(0, 6)), Id(0, 9));
  const auto& code = rig.Run().code();
  EXPECT_EQ(Listing(code),
            (Lines{"0.1 Act D0.1<-", "0.2 Act D0.2<-", "1.1 Merge D1.1<-D0.1,D0.2",
                   "1.2 Spill S1.1<-D1.1", "0.3 Load D0.5<-", "0.4 Store <-D0.5", "0.5 Act D0.3<-",
                   "1.3 Fill D1.2<-S1.1", "1.4 Fill D1.3<-S1.1", "0.6 Merge D0.9<-D1.2,D1.3,D0.3",
                   "0.7 Load D0.6<-", "0.8 Store <-D0.9", "0.9 Store <-D0.6"}));
  const auto& early = std::get<MergeSubTiles>(code(Id(1, 1)));
  EXPECT_EQ(early.oH, 4);
  EXPECT_EQ(early.oW, 4);
  EXPECT_EQ(early.batch, 1);
  const auto& spill = std::get<SpillTile>(code(Id(1, 2)));
  EXPECT_EQ(spill.h, 4);
  EXPECT_EQ(spill.w, 4);
  EXPECT_EQ(spill.location.id, 0);
  struct Want {
    InstrId id;
    int32_t offset;
  };
  for (const Want& w : {Want{Id(1, 3), 0}, Want{Id(1, 4), 2}}) {
    const auto& fill = std::get<FillTile>(code(w.id));
    EXPECT_EQ(fill.h, 2) << w.id;
    EXPECT_EQ(fill.w, 2) << w.id;
    EXPECT_EQ(fill.stride, 4) << w.id;
    EXPECT_EQ(fill.offset, w.offset) << w.id;
    EXPECT_EQ(fill.batch, 1) << w.id;
  }

  // Lowered, the fill of s2 reads the slot from pixel 2 on, rows 4 pixels
  // apart, and writes them at offset 2 of the refilled tile with the same
  // row width.
  const std::vector<LoadTile> fills = LoweredFills(*rig.allocator, rig.arch);
  ASSERT_EQ(fills.size(), 2u);
  const int32_t channels = rig.arch.channels;
  EXPECT_EQ(int64_t{fills[1].addr} + fills[1].addr_offset, 1000 + 2 * channels);
  EXPECT_EQ(fills[1].addr_offset, 2);
  EXPECT_EQ(fills[1].stride, 4);
  EXPECT_EQ(fills[1].row_width, 4);
  EXPECT_EQ(fills[1].d, channels);
}

// A 10 x 10 merged tile in 4 x 4 sub-tiles (the last column and row 2
// wide), five of them written when a load finds no room: they are merged and
// spilled, and each fill reads its pixels back from the slot with the tile's
// row width.
TEST(SequentialAllocatorSpill, PartialSpillOfATenByTenTile) {
  struct Part {
    int32_t h, w, offset;
  };
  const Part parts[] = {{4, 4, 0},  {4, 4, 4},  {4, 2, 8},  {4, 4, 40}, {4, 4, 44},
                        {4, 2, 48}, {2, 4, 80}, {2, 4, 84}, {2, 2, 88}};
  Rig rig(104);
  std::vector<buffer::Buffer<buffer::DATA>> inputs;
  for (uint32_t k = 1; k <= 9; ++k) {
    const Part& p = parts[k - 1];
    rig.Add(SubTile(D(0, k), p.h, p.w, p.offset, 10), Id(0, k));
    inputs.push_back(D(0, k));
    if (k == 5) rig.Add(Tile(D(0, 20), 2, 3), Id(0, 10)).Add(testing::StoreOf(D(0, 20)), Id(0, 11));
  }
  // A reader right after the merge would keep the tile from being a victim.
  rig.Add(Merge(D(0, 50), inputs, 10, 10), Id(0, 12))
      .Add(Tile(D(0, 21), 1, 1), Id(0, 13))
      .Add(testing::StoreOf(D(0, 50)), Id(0, 14))
      .Add(testing::StoreOf(D(0, 21)), Id(0, 15));
  const auto& code = rig.Run().code();
  EXPECT_EQ(Listing(code),
            (Lines{"0.1 Act D0.1<-", "0.2 Act D0.2<-", "0.3 Act D0.3<-", "0.4 Act D0.4<-", "0.5 Act D0.5<-",
                   "1.1 Merge D1.1<-D0.1,D0.2,D0.3,D0.4,D0.5", "1.2 Spill S1.1<-D1.1", "0.10 Load D0.20<-",
                   "0.11 Store <-D0.20", "0.6 Act D0.6<-", "0.7 Act D0.7<-", "0.8 Act D0.8<-",
                   "0.9 Act D0.9<-", "1.3 Fill D1.2<-S1.1", "1.4 Fill D1.3<-S1.1", "1.5 Fill D1.4<-S1.1",
                   "1.6 Fill D1.5<-S1.1", "1.7 Fill D1.6<-S1.1",
                   "0.12 Merge D0.50<-D1.2,D1.3,D1.4,D1.5,D1.6,D0.6,D0.7,D0.8,D0.9", "0.13 Load D0.21<-",
                   "0.14 Store <-D0.50", "0.15 Store <-D0.21"}));
  const auto& spill = std::get<SpillTile>(code(Id(1, 2)));
  EXPECT_EQ(spill.h, 10);
  EXPECT_EQ(spill.w, 10);

  const std::vector<LoadTile> fills = LoweredFills(*rig.allocator, rig.arch);
  ASSERT_EQ(fills.size(), 5u);
  const int64_t channels = rig.arch.channels;
  for (size_t k = 0; k < fills.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(int64_t{fills[k].addr} + fills[k].addr_offset, 1000 + parts[k].offset * channels);
    EXPECT_EQ(fills[k].addr_offset, parts[k].offset);
    EXPECT_EQ(fills[k].h, parts[k].h);
    EXPECT_EQ(fills[k].w, parts[k].w);
    EXPECT_EQ(fills[k].stride, 10);
    EXPECT_EQ(fills[k].row_width, 10);
    EXPECT_EQ(fills[k].d, channels);
  }
  // The fifth: spill offset + 44 x channels, rows 10 pixels apart.
  EXPECT_EQ(int64_t{fills[4].addr} + fills[4].addr_offset, 1000 + 44 * channels);
}

// Whether a resident may be cut at the position, on the first (strict) and
// second (relaxed) try. D0.1 is the candidate; convolutions 0.3 on form
// interconnect group 1 where the case says so.
TEST(SequentialAllocatorSpill, WhenABufferMayBeCut) {
  struct Case {
    const char* name;
    void (*build)(Rig&);
    int64_t position;
    bool strict;
    bool relaxed;
  };
  const Case cases[] = {
      // One member already ran on D0.1, one is still to come.
      {"load feeding a partly done group",
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1)).Member(Id(0, 3), D(0, 1), 1);
         r.Add(Tile(D(0, 5), 2, 2), Id(0, 2)).Member(Id(0, 4), D(0, 1), 1);
       },
       2, false, false},
      // Every member lies ahead: the load can go right before the first.
      {"load feeding a group still to come",
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1)).Add(Tile(D(0, 5), 2, 2), Id(0, 2));
         r.Add(Tile(D(0, 6), 2, 2), Id(0, 6)).Member(Id(0, 3), D(0, 1), 1).Member(Id(0, 4), D(0, 1), 1);
       },
       2, true, true},
      // The load stands right before the group's first member, its only
      // reader later in the group: moving it would change nothing.
      {"load alone right before its group",
       [](Rig& r) {
         r.Add(Tile(D(0, 5), 2, 2), Id(0, 2)).Add(Tile(D(0, 1), 2, 2), Id(0, 1));
         r.Member(Id(0, 3), D(0, 5), 1).Member(Id(0, 4), D(0, 1), 1);
       },
       2, false, false},
      {"load with a gap before its group",
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1)).Add(Tile(D(0, 5), 2, 2), Id(0, 2));
         r.Member(Id(0, 3), D(0, 5), 1).Member(Id(0, 4), D(0, 1), 1);
       },
       2, true, true},
      // A computed tile is spilled and filled: the group rules are the
      // loads' alone.
      {"computed tile feeding a partly done group",
       [](Rig& r) {
         r.Add(Tile(D(0, 5), 2, 2), Id(0, 2))
             .Add(RunMaxPool{.dest = D(0, 1), .dbuf = D(0, 5), .toh = 2, .tow = 2}, Id(0, 1))
             .Member(Id(0, 3), D(0, 1), 1);
         r.Add(Tile(D(0, 6), 2, 2), Id(0, 6)).Member(Id(0, 4), D(0, 1), 1);
       },
       3, true, true},
      // Its merge, its last writer, lies ahead: only the second try spills
      // the part written.
      {"merged tile still being assembled",
       [](Rig& r) {
         r.Add(SubTile(D(0, 2), 1, 1, 0, 2), Id(0, 2))
             .Add(Tile(D(0, 5), 2, 2), Id(0, 5))
             .Add(SubTile(D(0, 3), 1, 1, 1, 2), Id(0, 3))
             .Add(Merge(D(0, 1), {D(0, 2), D(0, 3)}, 1, 2), Id(0, 4))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 6))
             .Add(testing::StoreOf(D(0, 5)), Id(0, 7));
       },
       1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(100);
    c.build(rig);
    SequentialAllocator& a = rig.Make();
    SpillProbe::Begin(a, c.position);
    EXPECT_EQ(SpillProbe::MayCut(a, D(0, 1), false), c.strict);
    EXPECT_EQ(SpillProbe::MayCut(a, D(0, 1), true), c.relaxed);
  }
}

// Walks that cannot finish: victim rules that leave nothing to cut fail
// the allocation after the log line; rewrites that cannot store a writer's
// tile refuse it.
TEST(SequentialAllocatorSpill, WalksThatCannotFinish) {
  struct Case {
    const char* name;
    int32_t bank_size;
    void (*build)(Rig&);
    const char* message;
    const char* log;
  };
  static constexpr const char* kNoCut = "Can not spill any buffers at pos=1";
  const Case cases[] = {
      // D1 is read at the position, right after its write: moving its load
      // there would gain nothing.
      {"read right after its last write",
       8,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(RunMaxPool{.dest = D(0, 2), .dbuf = D(0, 1), .toh = 2, .tow = 3}, Id(0, 2))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 4));
         r.Own(D(0, 1));
         r.Own(D(0, 2));
       },
       "Failed to allocate D0.2 of size 6 in DATA_M at pos=1", kNoCut},
      // Freeing every resident still leaves too little room.
      {"no subset fits",
       8,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(Tile(D(0, 2), 3, 3), Id(0, 2))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 4));
       },
       "Failed to allocate D0.2 of size 9 in DATA_M at pos=1", kNoCut},
      // A placeholder writes the victim: nothing can store it.
      {"spill",
       8,
       [](Rig& r) {
         r.Add(instructions::DummyLoad<buffer::Buffer<buffer::DATA>>{.dest = D(0, 1)}, Id(0, 1))
             .Add(Tile(D(0, 2), 2, 4), Id(0, 2))
             .Add(testing::StoreOf(D(0, 2)), Id(0, 3))
             .Add(testing::StoreOf(D(0, 1)), Id(0, 4));
       },
       "Unsupported for spilling", "Unsupported for spilling"},
      // A load writes a sub-tile: no offset to fill it back at.
      {"partial spill",
       20,
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 2, 2), Id(0, 1))
             .Add(SubTile(D(0, 2), 2, 2, 2, 4), Id(0, 2))
             .Add(Tile(D(0, 5), 2, 3), Id(0, 3))
             .Add(testing::StoreOf(D(0, 5)), Id(0, 4))
             .Add(SubTile(D(0, 3), 2, 2, 8, 4), Id(0, 5))
             .Add(Merge(D(0, 9), {D(0, 1), D(0, 2), D(0, 3)}, 4, 4), Id(0, 6))
             .Add(Tile(D(0, 6), 1, 1), Id(0, 7))
             .Add(testing::StoreOf(D(0, 9)), Id(0, 8))
             .Add(testing::StoreOf(D(0, 6)), Id(0, 9));
       },
       "Unsupported for partial spilling", "Unsupported for partial spilling"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.bank_size);
    c.build(rig);
    ::testing::internal::CaptureStderr();
    try {
      rig.Make().DoIt();
      ADD_FAILURE() << "allocated";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(c.log), std::string::npos);
  }
}

TEST(SequentialAllocatorSpill, SubTileRowsOfAnotherWidth) {
  Rig rig(20);
  rig.Add(SubTile(D(0, 1), 2, 2, 0, 5), Id(0, 1))
      .Add(SubTile(D(0, 2), 2, 2, 2, 4), Id(0, 2))
      .Add(Tile(D(0, 5), 2, 3), Id(0, 3))
      .Add(testing::StoreOf(D(0, 5)), Id(0, 4))
      .Add(SubTile(D(0, 3), 2, 2, 8, 4), Id(0, 5))
      .Add(Merge(D(0, 9), {D(0, 1), D(0, 2), D(0, 3)}, 4, 4), Id(0, 6))
      .Add(Tile(D(0, 6), 1, 1), Id(0, 7))
      .Add(testing::StoreOf(D(0, 9)), Id(0, 8))
      .Add(testing::StoreOf(D(0, 6)), Id(0, 9));
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] { rig.Make().DoIt(); }),
      ::testing::ContainsRegex("Check failed: subtile_info.tile_stride == spilled.tile_width "));
}

// Copies of the three loads keep what makes them read the same data again.
TEST(SequentialAllocatorSpill, CopiesOfLoads) {
  Rig rig(100);
  LoadWeight weights{.dest = W(0, 1), .buff_addr = 96, .count = 4, .copy_index = 3,
                     .wkm_idx = 1, .wkm_height = 3, .wkm_width = 5};
  weights.batch = 1;
  weights.duplicates = {W(0, 2)};
  LoadTile tile = Tile(D(0, 1), 2, 3);
  tile.addr = 640;
  tile.d = 16;
  tile.stride = 10;
  tile.duplicate = true;
  tile.location.id = 5;
  tile.duplicates = {D(0, 2)};
  FillTile fill{.dest = D(0, 3), .spill = S(0, 1), .h = 2, .w = 3, .stride = 3};
  fill.location.id = 6;
  FillTile part{.dest = D(0, 4), .spill = S(0, 1), .h = 1, .w = 3, .stride = 3, .offset = 3};
  rig.Add(weights, Id(0, 1))
      .Add(tile, Id(0, 2))
      .Add(SpillTile{.dest_buf = S(0, 1), .databuf = D(0, 1), .h = 2, .w = 3}, Id(0, 6))
      .Add(fill, Id(0, 3))
      .Add(part, Id(0, 4))
      .Add(testing::StoreOf(D(0, 1)), Id(0, 5));
  SequentialAllocator& a = rig.Make();
  SpillProbe::Begin(a, 0);

  EXPECT_EQ(SpillProbe::Copy(a, Id(0, 5), Id(0, 1)), XBuf(W(1, 1)));
  const auto& w = std::get<LoadWeight>(SpillProbe::Code(a)(Id(1, 1)));
  EXPECT_EQ(w.buff_addr, 96);
  EXPECT_EQ(w.count, 4);
  EXPECT_EQ(w.copy_index, 0);
  EXPECT_TRUE(w.duplicates.empty());
  EXPECT_EQ(w.wkm_idx, 1);
  EXPECT_EQ(w.wkm_height, 3);
  EXPECT_EQ(w.wkm_width, 5);
  EXPECT_EQ(w.batch, 1);

  EXPECT_EQ(SpillProbe::Copy(a, Id(0, 5), Id(0, 2)), XBuf(D(1, 1)));
  const auto& t = std::get<LoadTile>(SpillProbe::Code(a)(Id(1, 2)));
  EXPECT_EQ(t.addr, 640);
  EXPECT_EQ(t.h, 2);
  EXPECT_EQ(t.w, 3);
  EXPECT_EQ(t.d, 16);
  EXPECT_EQ(t.stride, 10);
  EXPECT_TRUE(t.duplicate);
  EXPECT_FALSE(t.is_fill);
  EXPECT_EQ(t.location.id, 5);
  EXPECT_TRUE(t.duplicates.empty());

  EXPECT_EQ(SpillProbe::Copy(a, Id(0, 5), Id(0, 3)), XBuf(D(1, 2)));
  const auto& f = std::get<FillTile>(SpillProbe::Code(a)(Id(1, 3)));
  EXPECT_EQ(f.spill, S(0, 1));
  EXPECT_EQ(f.h, 2);
  EXPECT_EQ(f.w, 3);
  EXPECT_EQ(f.stride, 3);
  EXPECT_EQ(f.offset, 0);
  EXPECT_EQ(f.location.id, 6);

  // Copies stand right before `at`, in the order made.
  EXPECT_EQ(Listing(SpillProbe::Code(a)),
            (Lines{"0.1 LoadW W0.1,W0.2<-", "0.2 Load D0.1,D0.2<-", "0.6 Spill S0.1<-D0.1", "0.3 Fill D0.3<-S0.1",
                   "0.4 Fill D0.4<-S0.1", "1.1 LoadW W1.1<-", "1.2 Load D1.1<-",
                   "1.3 Fill D1.2<-S0.1", "0.5 Store <-D0.1"}));

  // Refused before any id is drawn or the code changes.
  EXPECT_THROW(SpillProbe::Copy(a, Id(0, 5), Id(0, 4)), std::logic_error);
  try {
    SpillProbe::Copy(a, Id(0, 1), Id(0, 5));
    ADD_FAILURE() << "copied a store";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Duplication for instruction not supported.");
  }
  EXPECT_EQ(SpillProbe::Code(a).size(), 9u);
  EXPECT_EQ(SpillProbe::Copy(a, Id(0, 5), Id(0, 2)), XBuf(D(1, 3)));
}

TEST(SequentialAllocatorSpill, DroppingDestinationsOfLoads) {
  struct Case {
    const char* name;
    XBuf drop;
    InstrId load;
    bool nothing_left;
    Lines want;
  };
  const Case cases[] = {
      {"dest with duplicates", D(0, 1), Id(0, 1), false,
       {"0.1 Load D0.3,D0.2<-", "0.2 LoadW W0.1<-", "0.5 Spill S0.1<-D0.1", "0.3 Fill D0.4<-S0.1", "0.4 Store <-D0.1"}},
      {"a duplicate", D(0, 2), Id(0, 1), false,
       {"0.1 Load D0.1,D0.3<-", "0.2 LoadW W0.1<-", "0.5 Spill S0.1<-D0.1", "0.3 Fill D0.4<-S0.1", "0.4 Store <-D0.1"}},
      {"the only dest", W(0, 1), Id(0, 2), true,
       {"0.1 Load D0.1,D0.2,D0.3<-", "0.2 LoadW W0.1<-", "0.5 Spill S0.1<-D0.1", "0.3 Fill D0.4<-S0.1",
        "0.4 Store <-D0.1"}},
      {"a fill", D(0, 4), Id(0, 3), true,
       {"0.1 Load D0.1,D0.2,D0.3<-", "0.2 LoadW W0.1<-", "0.5 Spill S0.1<-D0.1", "0.3 Fill D0.4<-S0.1",
        "0.4 Store <-D0.1"}},
      {"not a load", D(0, 1), Id(0, 4), false,
       {"0.1 Load D0.1,D0.2,D0.3<-", "0.2 LoadW W0.1<-", "0.5 Spill S0.1<-D0.1", "0.3 Fill D0.4<-S0.1",
        "0.4 Store <-D0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(100);
    LoadTile tile = Tile(D(0, 1), 1, 1);
    tile.duplicates = {D(0, 2), D(0, 3)};
    rig.Add(tile, Id(0, 1))
        .Add(LoadWeight{.dest = W(0, 1), .count = 1}, Id(0, 2))
        .Add(SpillTile{.dest_buf = S(0, 1), .databuf = D(0, 1), .h = 1, .w = 1}, Id(0, 5))
        .Add(FillTile{.dest = D(0, 4), .spill = S(0, 1), .h = 1, .w = 1}, Id(0, 3))
        .Add(testing::StoreOf(D(0, 1)), Id(0, 4));
    SequentialAllocator& a = rig.Make();
    SpillProbe::Begin(a, 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SpillProbe::Drop(a, c.drop, c.load), c.nothing_left);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("Expected a load instruction") != std::string::npos,
              std::string(c.name) == "not a load");
    EXPECT_EQ(Listing(SpillProbe::Code(a)), c.want);
  }
}

// Readers are pointed at the copy wherever they read the victim, through a
// sub-tile stored in it too; fields naming a buffer made since the attempt
// began stay.
TEST(SequentialAllocatorSpill, RewiringReaders) {
  Rig rig(100);
  rig.Add(SubTile(D(0, 1), 1, 1, 0, 2), Id(0, 1))
      .Add(SubTile(D(0, 2), 1, 1, 1, 2), Id(0, 2))
      .Add(Merge(D(0, 3), {D(0, 1), D(0, 2)}, 1, 2), Id(0, 3))
      .Add(testing::StoreOf(D(0, 1)), Id(0, 4))
      .Add(testing::StoreOf(D(0, 3)), Id(0, 5));
  SequentialAllocator& a = rig.Make();
  SpillProbe::Begin(a, 0);
  SpillProbe::Rewire(a, Id(0, 4), D(0, 3), D(1, 7));
  SpillProbe::Rewire(a, Id(0, 5), D(0, 3), D(1, 7));
  SpillProbe::Rewire(a, Id(0, 5), W(0, 3), W(1, 7));
  SpillProbe::Rewire(a, Id(0, 4), D(1, 7), D(1, 8));
  EXPECT_EQ(Listing(SpillProbe::Code(a)),
            (Lines{"0.1 Act D0.1<-", "0.2 Act D0.2<-", "0.3 Merge D0.3<-D0.1,D0.2",
                   "0.4 Store <-D1.7", "0.5 Store <-D1.7"}));

  ::testing::internal::CaptureStderr();
  try {
    SpillProbe::Rewire(a, Id(0, 4), D(1, 7), W(0, 1));
    ADD_FAILURE() << "rewired across kinds";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible buffer types");
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Incompatible buffer typesD1.7 D1.7 W0.1"),
            std::string::npos);

  // Nothing ahead reads the buffer the load was to be copied for.
  try {
    SpillProbe::CopyFor(a, Id(0, 1), D(0, 3), {Id(0, 4), Id(0, 5)});
    ADD_FAILURE() << "copied";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Duplicate load for unused buf D0.3");
  }
  EXPECT_EQ(SpillProbe::Code(a).size(), 5u);
}

// Broken preconditions of a cut are refused before the code changes, with
// the buffer named.
TEST(SequentialAllocatorSpill, CutPreconditions) {
  struct Case {
    const char* name;
    void (*build)(Rig&);
    int64_t position;
    XBuf victim;
    const char* message;
  };
  const Case cases[] = {
      {"no writer",
       [](Rig& r) { r.Add(Tile(D(0, 1), 1, 1), Id(0, 1)).Add(testing::StoreOf(D(0, 1)), Id(0, 2)); },
       1, D(0, 7), "Buffer D0.7 to cut has no writer"},
      {"nothing left to read a spill",
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 1, 1), Id(0, 1))
             .Add(RunMaxPool{.dest = D(0, 2), .dbuf = D(0, 1), .toh = 1, .tow = 1}, Id(0, 2));
       },
       1, D(0, 2), "Spilled buffer D0.2 has no reader but its producer 0.2"},
      {"no sub-tile written yet",
       [](Rig& r) {
         r.Add(SubTile(D(0, 1), 1, 1, 0, 2), Id(0, 1))
             .Add(SubTile(D(0, 2), 1, 1, 1, 2), Id(0, 2))
             .Add(Merge(D(0, 3), {D(0, 1), D(0, 2)}, 1, 2), Id(0, 3))
             .Add(testing::StoreOf(D(0, 3)), Id(0, 4));
       },
       0, D(0, 3), "Merged tile D0.3 has no sub-tile written before position 0"},
      {"a group member missing from the code",
       [](Rig& r) {
         r.Add(Tile(D(0, 1), 1, 1), Id(0, 1))
             .Add(testing::ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
             .Add(testing::ActInto(D(0, 2), A(0, 1)), Id(0, 3));
         r.comp_traits[Id(0, 2)] = CompTraits{1};
         r.solution.super_conv_unit_of[1] = {Module::CONVOLUTION, 0};
       },
       1, D(0, 1),
       "Interconnect group 1 reading D0.1 lists convolution 0.99, which is not in the code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(100);
    c.build(rig);
    SequentialAllocator& a = rig.Make();
    SpillProbe::Begin(a, c.position);
    // Known only once the tables are built, so that the walk's own checks
    // leave it to the cut.
    rig.solution.interconnect_group_of[Id(0, 2)] = 1;
    rig.solution.interconnect_groups[1] = {1, instructions::InterconnectType::SharedData,
                                           {Id(0, 2), Id(0, 99)}};
    const Lines before = Listing(SpillProbe::Code(a));
    try {
      SpillProbe::Cut(a, c.victim);
      ADD_FAILURE() << "cut";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(Listing(SpillProbe::Code(a)), before);
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

/*
 * Checks how semaphore flags are derived from the bytes that instructions touch. The first tests
 * cover the parts: the ledger of byte accesses, the mapping from buffers to semaphore memories,
 * the flag templates of a unit and the printers. The later ones build small programs in
 * LoweredProgram, run Sync and look up single flags, where an inc is a signal to a peer unit and a
 * dec is the matching wait. Instruction order matters in these programs, because on-chip bytes
 * have to be written before they are read.
 */
#include "backend/pass_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "support/lowered_program.h"
#include "support/refusal.h"

namespace ruvo::compile::sync {
namespace {

using namespace ruvo::compile::testing;
using vyn::MemType;

const vyn::Mem kData = vyn::Mem::DataMem;
const vyn::Mem kExt{MemType::ExternalDataBuf, 0};

// An access reduced to its sequence number and inclusive byte bounds, so that a whole query result
// can be compared with one ==. The second member of the access is left out.
struct Range {
  int seq;
  int start;
  int end;
  bool operator==(const Range&) const = default;
};

std::vector<Range> Ranges(const std::vector<AccessLedger::Access>& entries) {
  std::vector<Range> out;
  for (const auto& e : entries) out.push_back({e.seq, e.start, e.end});
  return out;
}

// A later access takes over its bytes from earlier ones: recording [40,59] cuts [0,99] into [0,39]
// and [60,99], both still under sequence number 1. Queries return the entries in address order.
TEST(AccessLedger, RecordSplitsCoveredEntriesAndQueriesOverlaps) {
  AccessLedger ledger;
  ledger.Record({1, {}, 0, 99});
  ledger.Record({2, {}, 40, 59});
  EXPECT_EQ(Ranges(ledger.QueryOverlapping({0, {}, 0, 1000})),
            (std::vector<Range>{{1, 0, 39}, {2, 40, 59}, {1, 60, 99}}));
  // Overlapping entries come back whole, not clipped to the query: asking for [50,70] still yields
  // [40,59] and [60,99].
  EXPECT_EQ(Ranges(ledger.QueryOverlapping({0, {}, 50, 70})),
            (std::vector<Range>{{2, 40, 59}, {1, 60, 99}}));
  // Ends are inclusive, so a query starting at 100 does not meet an entry ending at 99.
  EXPECT_TRUE(ledger.QueryOverlapping({0, {}, 100, 120}).empty());
  // Covering several entries at once keeps only the untouched ends.
  ledger.Record({3, {}, 30, 65});
  EXPECT_EQ(Ranges(ledger.QueryOverlapping({0, {}, 0, 1000})),
            (std::vector<Range>{{1, 0, 29}, {3, 30, 65}, {1, 66, 99}}));
}

TEST(SemaphoreMemory, EachPlacementMapsToItsSemaphoreMemory) {
  const vyn::Arch arch = SixteenLanes();  // accumulator regions of 2^13
  EXPECT_EQ(SemaphoreMemory(arch, {Memory::DATA_M, 500, 1}), kData);
  EXPECT_EQ(SemaphoreMemory(arch, {Memory::WEIGHT_M, 500, 1}), vyn::Mem::WeightMem);
  // The region index is the offset divided by the region size, rounded down: 3 * 8192 + 5 falls in
  // region 3, while 8191 is the last byte of region 0.
  EXPECT_EQ(SemaphoreMemory(arch, {Memory::ACC_M, 3 * 8192 + 5, 1}), (vyn::Mem{MemType::AccMem, 3}));
  EXPECT_EQ(SemaphoreMemory(arch, {Memory::ACC_M, 8191, 1}), (vyn::Mem{MemType::AccMem, 0}));
  EXPECT_EQ(SemaphoreMemory(arch, {Memory::DDR_DATA_M, 500, 1}), kExt);
  EXPECT_THROW(
      {
        try {
          SemaphoreMemory(arch, {static_cast<Memory>(7), 0, 1});
        } catch (const std::runtime_error& e) {
          // The message is compared here and the exception is then rethrown, so that the
          // surrounding EXPECT_THROW still sees its type.
          EXPECT_STREQ(e.what(), "Unknown Memory type provided.");
          throw;
        }
      },
      std::runtime_error);
}

TEST(UnitTemplates, ActUnitMeetsEveryOtherUnitThroughItsMemories) {
  const auto templates = UnitTemplates(SixteenLanes());
  const vyn::Mem acc0{MemType::AccMem, 0};
  // Keys name the memory, the own unit, the peer and the kind. A RAW signal says that the act
  // unit's bytes are ready for the peer to read; a WAR signal says that the act unit has read them
  // and the peer may overwrite them.
  const std::map<SemaKey, bool> incs = {
      {{kData, kAct, kStore, DepType::RAW}, false},
      {{kData, kAct, kConv, DepType::RAW}, false},
      {{kData, kAct, kLoadT, DepType::WAR}, false},
      {{acc0, kAct, kConv, DepType::WAR}, false},
      {{vyn::Mem::WeightMem, kAct, kLoadW, DepType::WAR}, false},
  };
  // The waits mirror the signals, with the same memories and peers but the opposite kind: where
  // the act signals RAW to the store unit, it waits for WAR from it before writing over what the
  // store reads.
  const std::map<SemaKey, bool> decs = {
      {{kData, kAct, kStore, DepType::WAR}, false},
      {{kData, kAct, kConv, DepType::WAR}, false},
      {{kData, kAct, kLoadT, DepType::RAW}, false},
      {{acc0, kAct, kConv, DepType::RAW}, false},
      {{vyn::Mem::WeightMem, kAct, kLoadW, DepType::RAW}, false},
  };
  EXPECT_EQ(templates.at(kAct).incs, incs);
  EXPECT_EQ(templates.at(kAct).decs, decs);
}

TEST(SemaKeyPrinter, WritesMemoryUnitsAndKind) {
  std::ostringstream os;
  os << SemaKey{{MemType::AccMem, 1}, {Module::ACT, 1}, {Module::CONVOLUTION, 0}, DepType::RAW};
  EXPECT_EQ(os.str(), "<Mem::AccMem<1>,ACT(1),CONV(0),RAW>");
  std::ostringstream other;
  // An unknown memory prints nothing, so "DDR" is followed directly by "STORE(2)", whereas an
  // unknown module throws.
  other << Memory::DDR_DATA_M << static_cast<Memory>(9) << Unit{Module::STORE_TILE, 2}
        << DepType::WAR;
  EXPECT_EQ(other.str(), "DDRSTORE(2)WAR");
  EXPECT_THROW(other << static_cast<Module>(6), std::runtime_error);
}

// Using at() makes a key that is missing from the unit's template throw, instead of passing for a
// flag that is merely unset.
bool Inc(const SyncInstruction& s, const SemaKey& key) { return s.flags.incs.at(key); }
bool Dec(const SyncInstruction& s, const SemaKey& key) { return s.flags.decs.at(key); }

TEST(PassSyncCode, OnlyTheLatestWriterSignalsAndEarlierSemaphoresAreReused) {
  LoweredProgram p;
  const auto low = p.Data(0, 100);
  const auto high = p.Data(100, 100);
  const auto both = p.Data(0, 200);
  p.Load(low, 0);       // 0
  p.Load(high, 1);      // 1
  p.Store(both, 5000);  // 2
  p.Store(low, 6000);   // 3
  p.Load(low, 2);       // 4
  p.Store(low, 7000);   // 5
  const auto s = p.Sync();
  ASSERT_EQ(s.size(), 6u);
  // Each constant is written from its owner's side: load_raw as a signal pairs with store_raw as
  // the wait, and store_war as a signal pairs with load_war.
  const SemaKey load_raw{kData, kLoadT, kStore, DepType::RAW};
  const SemaKey store_raw{kData, kStore, kLoadT, DepType::RAW};
  const SemaKey load_war{kData, kLoadT, kStore, DepType::WAR};
  const SemaKey store_war{kData, kStore, kLoadT, DepType::WAR};
  // The store at 2 reads bytes of both loads, but one unit runs its instructions in order, so
  // waiting for load 1 also covers load 0.
  EXPECT_FALSE(Inc(s[0], load_raw));
  EXPECT_TRUE(Inc(s[1], load_raw));
  EXPECT_TRUE(Dec(s[2], store_raw));
  EXPECT_FALSE(Dec(s[3], store_raw));  // ordered by the semaphore of 1 -> 2
  EXPECT_FALSE(Inc(s[2], store_war));  // its read of [0,99] is superseded by 3's
  EXPECT_TRUE(Inc(s[3], store_war));
  EXPECT_TRUE(Dec(s[4], load_war));
  EXPECT_TRUE(Inc(s[4], load_raw));
  EXPECT_TRUE(Dec(s[5], store_raw));
  // Every instruction carries its unit's whole template.
  const auto templates = UnitTemplates(p.arch);
  // Flags that stay false must be present too, so the sizes are compared with the template and not
  // with the number of semaphores in use.
  for (const auto& si : s) {
    const Unit unit = p.units.at(GetId(si.instruction));
    EXPECT_EQ(si.flags.incs.size(), templates.at(unit).incs.size());
    EXPECT_EQ(si.flags.decs.size(), templates.at(unit).decs.size());
  }
}

TEST(PassSyncCode, ExternalMemoryIsTrackedByTheBytesOfEveryRow) {
  struct Case {
    int32_t load_addr;
    bool ordered;
  };
  // The store writes 16 channels x 2 pixels from 1000: [1000, 1031].
  const Case cases[] = {{1016, true}, {1031, true}, {1032, false}, {984, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.load_addr);
    LoweredProgram p;
    const auto in = p.Data(0, 32);
    // The two on-chip buffers are disjoint, so only the external bytes can tie the second load to
    // the store.
    const auto out = p.Data(100, 16);
    p.Load(in, 0);
    StoreTile store;
    store.databuf = in;
    store.bufferAddr = 1000;
    store.h = 1;
    store.w = 2;
    store.stride = 2;
    p.Add(store, kStore);
    LoadTile load;
    load.dest = out;
    load.addr = c.load_addr;
    load.h = 1;
    load.w = 1;
    load.d = 16;
    load.stride = 1;
    p.Add(load, kLoadT);
    const auto s = p.Sync();
    // The load reads 16 bytes. From 1031 it shares a single byte with the store, from 1032 it
    // starts just behind it, and from 984 it ends at 999, just before it.
    EXPECT_EQ(Inc(s[1], {kExt, kStore, kLoadT, DepType::RAW}), c.ordered);
    EXPECT_EQ(Dec(s[2], {kExt, kLoadT, kStore, DepType::RAW}), c.ordered);
  }
}

TEST(PassSyncCode, LoadRowsFollowTheirStrideAndOffset) {
  // Two rows of 2 pixels, depth 4, stride 10, from 100 + 8: [108,115] and
  // [148,155]; the store of 16 x 1 pixel at X is ordered only when it meets
  // one of them.
  struct Case {
    int32_t store_addr;
    bool ordered;
  };
  const Case cases[] = {{92, false}, {93, true}, {116, false}, {133, true}, {155, true}, {156, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store_addr);
    LoweredProgram p;
    const auto a = p.Data(0, 16);
    const auto b = p.Data(100, 16);
    p.Load(a, 0);
    p.Store(a, c.store_addr);
    LoadTile load;
    load.dest = b;
    // Row r starts at 108 + 4 * 10 * r and holds 4 * 2 = 8 bytes. A store at 116 covers [116,131]
    // and fits in the gap between the rows, while one at 133 ends at 148 and touches the second
    // row.
    load.addr = 100;
    load.addr_offset = 8;
    load.h = 2;
    load.w = 2;
    load.d = 4;
    load.stride = 10;
    p.Add(load, kLoadT);
    const auto s = p.Sync();
    EXPECT_EQ(Dec(s[2], {kExt, kLoadT, kStore, DepType::RAW}), c.ordered);
  }
}

TEST(PassSyncCode, PipelineWritesOnlyItsOutputRows) {
  // i0H 2, i0W 8, out_stride 64, osub_off 4 into a buffer at 1000: rows
  // [1004,1011] and [1068,1075].
  struct Case {
    int32_t byte;
    bool from_act;
  };
  const Case cases[] = {{1003, false}, {1004, true}, {1011, true}, {1012, false},
                        {1067, false}, {1068, true}, {1075, true}, {1076, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byte);
    LoweredProgram p;
    const auto out = p.Data(1000, 200);
    const auto input = p.Data(3000, 16);
    const auto weights = p.Weight(0, 16);
    const auto acc = p.Acc(0, 16);
    // A one-byte buffer laid over the output, so that the last store reads exactly the byte under
    // test and its wait reveals which unit wrote that byte last.
    const auto probe = p.Data(c.byte, 1);
    p.Load(out, 0);
    p.Store(out, 10000);  // everything loaded is read before the act overwrites it
    p.Load(input, 1);
    LoadWeight lw;
    lw.dest = weights;
    p.Add(lw, kLoadW);
    Convolution conv;
    conv.dest = acc;
    conv.data_buf = input;
    conv.weight_buf = weights;
    p.Add(conv, kConv);
    RunPipeline run;
    run.dest = out;
    run.input0 = acc;
    run.i0H = 2;
    run.i0W = 8;
    run.out_stride = 64;
    run.osub_off = 4;
    p.Add(run, kAct);
    p.Store(probe, 20000);
    const auto s = p.Sync();
    // Rows start at 1000 + 4 and 64 bytes further on. Bytes outside them still belong to the first
    // load, so no wait for the act is expected there.
    EXPECT_EQ(Dec(s.back(), {kData, kStore, kAct, DepType::RAW}), c.from_act);
  }
}

TEST(PassSyncCode, OwnUnitAndMergeSubTilesNeedNoSemaphore) {
  LoweredProgram p;
  const auto a = p.Data(0, 16);
  const auto b = p.Data(0, 16);
  p.Load(a, 0);
  MergeSubTiles merge;
  merge.dest_buf = p.Data(500, 16);
  merge.inputs = {a};
  p.Add(merge, {Module::MERGE_SUB_TILES, 0});
  p.Load(b, 1);  // overwrites its own unit's bytes
  const auto s = p.Sync();
  // Three instructions go in and two come out, because the merge is dropped from the synchronised
  // code.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(std::holds_alternative<MergeSubTiles>(s[1].instruction));
  for (const auto& si : s) {
    for (const auto& [key, set] : si.flags.incs) EXPECT_FALSE(set);
    for (const auto& [key, set] : si.flags.decs) EXPECT_FALSE(set);
  }
}

TEST(PassSyncCode, WriteOverAnotherUnitsUnreadBytesIsRefused) {
  // The convolution reads [0,99], a load then writes [50,60] that nobody
  // reads, and the act overwrites [0,99]: the load's bytes would race.
  LoweredProgram p;
  const auto whole = p.Data(0, 100);
  const auto part = p.Data(50, 11);
  const auto weights = p.Weight(0, 16);
  const auto acc = p.Acc(0, 16);
  p.Load(whole, 0);
  LoadWeight lw;
  lw.dest = weights;
  p.Add(lw, kLoadW);
  Convolution conv;
  conv.dest = acc;
  conv.data_buf = whole;
  conv.weight_buf = weights;
  p.Add(conv, kConv);
  p.Load(part, 1);
  RunPipeline run;
  run.dest = whole;
  run.input0 = acc;
  run.i0H = 1;
  run.i0W = 100;
  // The copy takes the refused instruction, leaving p without it so that the accepted variant can
  // continue from the same state.
  auto refused = p;
  refused.Add(run, kAct);
  try {
    refused.Sync();
    ADD_FAILURE() << "no refusal";
  } catch (const std::logic_error& e) {
    // The numbers in the message count from one: 0.4 is the fourth instruction, the load of
    // [50,60], and 0.5 is the act.
    EXPECT_STREQ(e.what(),
                 "Instruction 0.5 overwrites bytes that instruction 0.4 of another unit wrote and "
                 "nothing read since");
  }
  // Once a store has read the load's bytes the act is ordered after it.
  p.Store(part, 9000);
  p.Add(run, kAct);
  const auto s = p.Sync();
  // The convolution signals twice: to the load that overwrites [50,60], and to the act that
  // overwrites the remaining bytes it read. For [50,60] the act waits for the store, the latest
  // reader.
  EXPECT_TRUE(Inc(s[2], {kData, kConv, kLoadT, DepType::WAR}));
  EXPECT_TRUE(Dec(s[3], {kData, kLoadT, kConv, DepType::WAR}));
  EXPECT_TRUE(Inc(s[2], {kData, kConv, kAct, DepType::WAR}));
  EXPECT_TRUE(Dec(s[5], {kData, kAct, kConv, DepType::WAR}));
  EXPECT_TRUE(Dec(s[5], {kData, kAct, kStore, DepType::WAR}));
}

TEST(PassSyncCode, OnChipReadOfUnwrittenBytesIsAnInternalError) {
  LoweredProgram p;
  p.Store(p.Data(0, 16), 100);
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { p.Sync(); }),
              ::testing::HasSubstr("Read without write"));
}

TEST(PassSyncCode, ModelInputsLoadWithoutAnEarlierWrite) {
  LoweredProgram p;
  // The bytes at external address 123 have no earlier writer in the program; unlike an on-chip
  // read, this is accepted.
  p.Load(p.Data(0, 16), 123);
  EXPECT_NO_THROW(p.Sync());
}

}  // namespace
}  // namespace ruvo::compile::sync

/*
 * Checks how many cycles a LatencyLedger gives to each kind of virtual instruction and which
 * latencies it refuses. The tests build a small code with CodeBuilder, hand it to Populate and
 * read entries back with at, which throws std::out_of_range for an id the last code did not
 * contain. A latency is a pair: the cycles the module is busy, then the further cycles until its
 * data can be used. The bus width is checked at construction, the instruction sizes only in
 * Populate.
 */
#include "virtual/scheduling/latency_ledger.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/refusal.h"
#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile::schedule {
namespace {

using namespace instructions;
using compile::testing::CodeBuilder;
using compile::testing::Id;

// channels 16, a_width 8, axi_data_width 64: two beats per pixel.
vyn::Arch Arch16() {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.channels = 16;
  arch.axi_data_width = 64;
  return arch;
}

Convolution Conv(int32_t toh, int32_t tow, int32_t kh, int32_t kw, bool small = false) {
  Convolution conv;
  conv.toh = toh;
  conv.tow = tow;
  conv.kh = kh;
  conv.kw = kw;
  conv.is_small = small;
  return conv;
}

DWConvolution DwConv(int32_t toh, int32_t tow, int32_t kh, int32_t kw) {
  DWConvolution conv;
  conv.toh = toh;
  conv.tow = tow;
  conv.kh = kh;
  conv.kw = kw;
  return conv;
}

TEST(LatencyLedger, EveryKindHasItsTabledLatencies) {
  const vyn::Arch arch = Arch16();
  LoadWeight weights;
  weights.count = 5;
  LoadTile load;
  load.h = 8;
  load.w = 8;
  FillTile fill;
  fill.h = 2;
  fill.w = 3;
  StoreTile store;
  store.h = 4;
  store.w = 1;
  SpillTile spill;
  spill.h = 1;
  spill.w = 1;
  ActRegular act;
  act.i0H = 4;
  act.i0W = 5;
  ActResidual residual;
  residual.i0h = 2;
  residual.i0w = 2;
  Upsampling up;
  up.oH = 3;
  up.oW = 4;
  RunMaxPool pool;
  pool.toh = 2;
  pool.tow = 3;
  pool.ph = 2;
  pool.pw = 2;

  CodeBuilder code;
  code.Add(weights, Id(0, 1))
      .Add(load, Id(0, 2))
      .Add(fill, Id(0, 3))
      .Add(store, Id(0, 4))
      .Add(spill, Id(0, 5))
      .Add(Conv(4, 4, 3, 3), Id(0, 6))
      .Add(Conv(8, 8, 3, 3), Id(0, 7))
      .Add(act, Id(0, 8))
      .Add(residual, Id(0, 9))
      .Add(DwConv(1, 5, 1, 1), Id(0, 10))
      .Add(DwConv(2, 3, 1, 1), Id(0, 11))
      .Add(DwConv(3, 3, 1, 1), Id(0, 12))
      .Add(up, Id(0, 13))
      .Add(pool, Id(0, 14))
      .Add(MergeSubTiles{}, Id(0, 15))
      .Add(DummyLoad<Buffer<DATA>>{}, Id(0, 16))
      .Add(DummyLoad<Buffer<WEIGHT>>{}, Id(0, 17))
      .Add(DummyStore<Buffer<DATA>>{}, Id(0, 18))
      .Add(DummyStore<Buffer<WEIGHT>>{}, Id(0, 19));
  LatencyLedger ledger(arch);
  ledger.Populate(code.get());

  struct Case {
    uint32_t id;
    int32_t module, data;
  };
  // Transfers show the two beats per pixel: the 8x8 load takes 8 x 8 x 2 = 128 cycles and the 2x3
  // fill 12. The 4x4 convolution costs 16 + 8 x 26 + 16 + 14 = 254, since its 16 output pixels lie
  // below the floor of 26; the 8x8 one is above it and costs 16 + 8 x 64 + 64 + 14 = 606. The 4x5
  // act adds 46 to its 20 pixels.
  const Case cases[] = {
      {1, 10, 1},   {2, 128, 1},  {3, 12, 1},   {4, 8, 0},    {5, 2, 0},
      {6, 254, 46}, {7, 606, 46}, {8, 66, 5},   {9, 50, 5},   {10, 1, 19},
      {11, 2, 19},  {12, 3, 19},  {13, 55, 1},  {14, 24, 5},  {15, 0, 0},
      {16, 1, 0},   {17, 1, 0},   {18, 1, 0},   {19, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ledger.at(Id(0, c.id)), (LatencyLedger::Latencies{c.module, c.data}));
  }
  EXPECT_EQ(ledger.beats_per_pixel(), 2);
  // Asking by record needs no id and must agree with the entry stored for id 7.
  EXPECT_EQ(ledger.ModuleLatency(Conv(8, 8, 3, 3)), 606);
  // An unknown id throws rather than reading as zero, because {0, 0} is a real entry, as the merge
  // with id 15 shows.
  EXPECT_THROW(ledger.at(Id(0, 20)), std::out_of_range);
}

TEST(LatencyLedger, ASmallChannelConvolutionPaysPerPass) {
  // 32 lanes merged 8 ways split a 3x3 kernel into 3 passes of
  // (16 + 32 + 14) cycles.
  const vyn::Arch arch = vyn::testing_arch::SmallArch();
  LatencyLedger ledger(arch);
  ledger.Populate(CodeBuilder().Add(Conv(4, 4, 3, 3, /*small=*/true), Id(0, 1)).get());
  // Three passes of 62 cycles make the 186.
  EXPECT_EQ(ledger.at(Id(0, 1)), (LatencyLedger::Latencies{186, 78}));
}

TEST(LatencyLedger, APopulateReplacesTheEntries) {
  const vyn::Arch arch = Arch16();
  LatencyLedger ledger(arch);
  ledger.Populate(CodeBuilder().Add(MergeSubTiles{}, Id(0, 1)).get());
  ledger.Populate(CodeBuilder().Add(MergeSubTiles{}, Id(0, 2)).get());
  EXPECT_THROW(ledger.at(Id(0, 1)), std::out_of_range);
  EXPECT_EQ(ledger.at(Id(0, 2)), (LatencyLedger::Latencies{0, 0}));
}

TEST(LatencyLedger, RefusesLatenciesNoUnitCanTake) {
  vyn::Arch narrow = Arch16();
  narrow.axi_data_width = 256;  // 16 x 8 bits per pixel: zero beats
  LoadTile load;
  load.h = 8;
  load.w = 8;
  // Zero beats pass the constructor; the refusal comes when the load's 8 x 8 x 0 = 0 cycles fall
  // below the minimum of 1.
  LatencyLedger zero_beats(narrow);
  EXPECT_EQ(ruvo::testing::RefusalOf<std::invalid_argument>(
                [&] { zero_beats.Populate(CodeBuilder().Add(load, Id(0, 3)).get()); }),
            "Latency of instruction 0.3 out of range: the module latency from h * w must lie "
            "in 1 to 2147483647");

  const vyn::Arch arch = Arch16();
  LatencyLedger ledger(arch);
  ledger.Populate(CodeBuilder().Add(MergeSubTiles{}, Id(0, 1)).get());
  Upsampling huge;
  // The area alone, 1600000000, still fits the range, so the refusal shows that the bound applies
  // to the finished latency and not to the area.
  huge.oH = 40000;
  huge.oW = 40000;
  struct Case {
    VirtualInstruction instruction;
    const char* fields;
  };
  // 46341 squared is 2147488281, just above the limit, while the product of four maximal sides
  // would not even fit 64 bits. The negative side gives 16 + 0 - 32 + 14 = -2, which is below the
  // minimum.
  const Case cases[] = {
      {huge, "oH, oW"},
      {Conv(46341, 46341, 3, 3), "toh, tow, kh, kw"},
      {Conv(2147483647, 2147483647, 2147483647, 2147483647), "toh, tow, kh, kw"},
      {Conv(-8, 4, 1, 1), "toh, tow, kh, kw"},
  };
  for (const auto& c : cases) {
    CodeBuilder code;
    // The visit unwraps the variant so that Add receives the concrete record type, as in the
    // direct calls above.
    std::visit([&](const auto& record) { code.Add(record, Id(0, 7)); }, c.instruction);
    EXPECT_EQ(ruvo::testing::RefusalOf<std::invalid_argument>([&] { ledger.Populate(code.get()); }),
              std::string("Latency of instruction 0.7 out of range: the module latency from ") +
                  c.fields + " must lie in 1 to 2147483647");
    EXPECT_THROW(ledger.at(Id(0, 1)), std::out_of_range);  // left empty
  }

  vyn::Arch no_bus = Arch16();
  no_bus.axi_data_width = 0;
  // A zero bus width would be the divisor of the beats per pixel, so it is refused before any code
  // is entered.
  EXPECT_THROW(LatencyLedger{no_bus}, std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::compile::schedule

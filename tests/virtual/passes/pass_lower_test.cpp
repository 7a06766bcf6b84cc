/*
 * Checks the lowering of scheduled virtual instructions to the simpler records that follow them.
 * Plain loads, stores, convolutions and pooling pass through unchanged, activations and upsampling
 * become a run of setup records closed by one run record, and spills and fills become stores and
 * loads at the address of their slot. A Fixture collects the code, the unit of each instruction
 * and the slot offsets, and Lower() hands them to the pass. New records draw ids from the
 * generator that numbered the input, so the expected ids go on from the last one added. Most
 * results are compared as printed text, and fields the text leaves out are read from the record.
 */
#include "virtual/passes/pass_lower.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/code/instruction_printers.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

using namespace instructions;  // NOLINT
using testing::A;
using testing::D;
using testing::Id;
using testing::S;
using testing::Text;
using testing::W;

constexpr Unit kAct{Module::ACT, 1};
constexpr Unit kStore{Module::STORE_TILE, 0};
constexpr Unit kLoad{Module::LOAD_TILE, 1};

// The channel count is set by hand so that the depths and spill addresses expected below rest on
// 16, whatever the parsed architecture holds.
vyn::Arch Arch16() {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.channels = 16;
  return arch;
}

// Virtual code whose instructions have ids 0.1, 0.2, ... from its generator,
// each given a unit.
struct Fixture {
  CodeEmitter<VirtualInstruction> code{std::make_shared<IdGen>()};
  std::map<InstrId, Unit> units;
  // Start offset of each spill slot; a spill or fill of a slot missing here makes Lower() throw.
  std::map<Buffer<SPILL>, int32_t> spill_offsets;
  vyn::Arch arch = Arch16();

  template <class Record>
  InstrId Add(Record r, Unit unit) {
    // The id has to be set before the insertion, since it is the key under which both the code and
    // the units find the record. The record is a copy, so the caller's own keeps its old id.
    r.id = code.id_gen()->NewInstrId();
    units[r.id] = unit;
    return code.insertAt(r, code.end());
  }

  // The fixture's code is left as it was, so tests can compare it with the result, but the id
  // generator is shared and moves on.
  LoweredCode Lower() const { return PassLower(code, spill_offsets, units, arch); }
};

// Prints the records in code order. A line starts with the batch and the b0 id in brackets,
// followed by the record's own id.
std::vector<std::string> Lines(const LoweredCode& lowered) {
  std::vector<std::string> lines;
  for (auto it = lowered.code.begin(); it != lowered.code.end(); ++it) {
    lines.push_back(Text(lowered.code(*it)));
  }
  return lines;
}

std::vector<Unit> Units(const LoweredCode& lowered) {
  std::vector<Unit> units;
  for (auto it = lowered.code.begin(); it != lowered.code.end(); ++it) {
    // at() throws for an instruction without a unit, so a record the pass forgot to assign fails
    // the test.
    units.push_back(lowered.units.at(*it));
  }
  return units;
}

TEST(PassLower, KeepsLoadsStoresAndComputeAsTheyAre) {
  Fixture f;
  f.Add(LoadWeight{.dest = W(0, 1), .count = 9}, Unit{Module::LOAD_WEIGHT, 1});
  f.Add(LoadTile{.dest = D(0, 1), .h = 2, .w = 2, .d = 16}, kLoad);
  Convolution conv;
  conv.dest = A(0, 1);
  conv.data_buf = D(0, 1);
  conv.weight_buf = W(0, 1);
  f.Add(conv, Unit{Module::CONVOLUTION, 1});
  DWConvolution dw;
  dw.dest = A(0, 2);
  f.Add(dw, Unit{Module::DW_CONVOLUTION, 0});
  f.Add(RunMaxPool{.dest = D(0, 3), .dbuf = D(0, 2)}, kAct);
  f.Add(MergeSubTiles{.dest_buf = D(0, 4), .inputs = {D(0, 3)}}, Unit{Module::MERGE_SUB_TILES, 0});
  f.Add(StoreTile{.databuf = D(0, 4), .bufferAddr = 64}, kStore);

  const LoweredCode lowered = f.Lower();
  std::vector<InstrId> ids(lowered.code.begin(), lowered.code.end());
  // The ids are compared as well as the text: these instructions keep their identity, so their
  // units remain valid under the same keys.
  EXPECT_EQ(ids, std::vector<InstrId>(f.code.begin(), f.code.end()));
  EXPECT_EQ(lowered.units, f.units);
  for (InstrId id : ids) EXPECT_EQ(Text(lowered.code(id)), Text(f.code(id)));
  // Both codes must hold the same generator, or ids handed out later could repeat existing ones.
  EXPECT_EQ(lowered.code.id_gen(), f.code.id_gen());
}

// The fields common to both kinds of implementation. The tests vary only impl, so differences in
// the lowered text come from there.
ActRegular Act(std::variant<ActRegularImpl, ActRegularOlvet1Impl> impl) {
  return ActRegular{.dest = D(0, 9), .param_buf = W(0, 4), .i0_buf = A(0, 3), .i0H = 4,
                    .i0W = 8, .batch = 1, .out_stride = 16, .osub_off = 8,
                    .duplicates = {D(0, 10)}, .impl = impl};
}

// The activation had id 0.1, so its seven replacements are 0.2 to 0.8. Branch 0 takes the first
// pair of zero points and branch 1 the second. Branch 2 carries the leaky offset 22 with the zero
// points of branch 0, and branch 3 is filled with defaults, as there is no second stage. An offset
// of -1, here act_off, comes out as 0.
TEST(PassLower, PlainActRegularBecomesSevenInstructionsOnItsUnit) {
  Fixture f;
  f.Add(Act(ActRegularImpl{.activationType = 2, .input0_zp = -3, .output0_zp = 5,
                           .input1_zp = 7, .output1_zp = 11, .signed_output = true,
                           .bias_off = 0, .act_off = -1, .req0_off = 4, .req1_off = 6,
                           .leaky_offset = 22}),
        kAct);
  const LoweredCode lowered = f.Lower();
  EXPECT_EQ(Lines(lowered),
            (std::vector<std::string>{
                "[1 0.0] 0.2: BiasAddSetup(buf=W0.4, enable=1, off=0)",
                "[1 0.0] 0.3: ActivationSetup(buf=W0.4, type=2, off=0)",
                "[1 0.0] 0.4: RequantizeSetup(buf=W0.4, branch=0, inZp=-3, outZp=5, off=4)",
                "[1 0.0] 0.5: RequantizeSetup(buf=W0.4, branch=1, inZp=7, outZp=11, off=6)",
                "[1 0.0] 0.6: RequantizeSetup(buf=W0.4, branch=2, inZp=-3, outZp=5, off=22)",
                "[1 0.0] 0.7: RequantizeSetup(buf=W0.0, branch=3, inZp=0, outZp=0, off=0)",
                "[1 0.0] 0.8: RunPipeline(dest=D0.9, input0=A0.3, input1=D0.0, p#=3, i0H=4, "
                "i0W=8, i1H=0, i1W=0, out_stride=16, osub_off=8, res_in_sub_off=0, pattern=3, "
                "dup=[D0.10, ])"}));
  EXPECT_EQ(Units(lowered), std::vector<Unit>(7, kAct));
  // The activation itself is replaced, so its id must no longer be found.
  EXPECT_FALSE(lowered.code.contains(Id(0, 1)));
  // The printed text does not show signed_output, so it is read from the record.
  EXPECT_TRUE(std::get<RunPipeline>(lowered.code(Id(0, 8))).signed_output);
}

// Here an offset of -1 means the step is off: it is lowered to enable=0 with offset 0, as for the
// bias, the activation and the leaky branch 2. req_off 3 gives branch 0 enable=1 and off=3. Branch
// 1 has nothing to hold and is written disabled with a default buffer, and there is no branch 3,
// which makes six records instead of seven.
TEST(PassLower, Olvet1ActRegularBecomesSixWithAnUnusedBranchOne) {
  Fixture f;
  f.Add(Act(ActRegularOlvet1Impl{.activationType = 1, .input_zp = 2, .output_zp = -4,
                                 .bias_off = -1, .act_off = -1, .req_off = 3,
                                 .leaky_offset = -1}),
        kAct);
  EXPECT_EQ(Lines(f.Lower()),
            (std::vector<std::string>{
                "[1 0.0] 0.2: BiasAddSetup(buf=W0.4, enable=0, off=0)",
                "[1 0.0] 0.3: ActivationSetup(buf=W0.4, enable=0, type=1, off=0)",
                "[1 0.0] 0.4: RequantizeSetup(buf=W0.4, branch=0, enable=1, inZp=2, outZp=-4, "
                "off=3)",
                "[1 0.0] 0.5: RequantizeSetup(buf=W0.0, branch=1, enable=0, inZp=0, outZp=0, "
                "off=0)",
                "[1 0.0] 0.6: RequantizeSetup(buf=W0.4, branch=2, enable=0, inZp=2, outZp=-4, "
                "off=0)",
                "[1 0.0] 0.7: RunPipeline(dest=D0.9, input0=A0.3, input1=D0.0, p#=1, i0H=4, "
                "i0W=8, i1H=0, i1W=0, out_stride=16, osub_off=8, res_in_sub_off=0, pattern=1, "
                "dup=[D0.10, ])"}));
}

// Batch is left at its default, so the expected lines begin with 0 where those of the regular
// activation begin with 1.
ActResidual Residual(std::variant<ActResidualImpl, ActResidualOlvet1Impl> impl) {
  return ActResidual{.dest = D(0, 9), .param_buf = W(0, 4), .i0_buf = A(0, 3),
                     .i1_buf = D(0, 5), .i0h = 2, .i0w = 8, .out_stride = 16, .osub_off = 0,
                     .impl = impl};
}

// The third requantize of the residual, zero points 5 and 6 at offset 5, goes to branch 3. Branch
// 2 stays reserved for the leaky step: with leaky_offset -1 it gets offset 0 but still repeats the
// zero points 1 and 2 of branch 0.
TEST(PassLower, PlainActResidualCarriesStageTwoInBranchThree) {
  Fixture f;
  f.Add(Residual(ActResidualImpl{.i1h = 4, .i1w = 16, .activationType = 3, .i0zp = 1,
                                 .output0_zp = 2, .i1zp = 3, .output1_zp = 4, .i2zp = 5,
                                 .output2_zp = 6, .input1_offset = 32, .res_in_sub_off = 8,
                                 .b0_off = 1, .act0_off = 2, .req0_off = 3, .req1_off = 4,
                                 .req2_off = 5, .leaky_offset = -1, .add_before_act = true}),
        kAct);
  EXPECT_EQ(Lines(f.Lower()),
            (std::vector<std::string>{
                "[0 0.0] 0.2: BiasAddSetup(buf=W0.4, enable=1, off=1)",
                "[0 0.0] 0.3: ActivationSetup(buf=W0.4, type=3, off=2)",
                "[0 0.0] 0.4: RequantizeSetup(buf=W0.4, branch=0, inZp=1, outZp=2, off=3)",
                "[0 0.0] 0.5: RequantizeSetup(buf=W0.4, branch=1, inZp=3, outZp=4, off=4)",
                "[0 0.0] 0.6: RequantizeSetup(buf=W0.4, branch=2, inZp=1, outZp=2, off=0)",
                "[0 0.0] 0.7: RequantizeSetup(buf=W0.4, branch=3, inZp=5, outZp=6, off=5)",
                "[0 0.0] 0.8: RunPipeline(dest=D0.9, input0=A0.3, input1=D0.5, p#=7, i0H=2, "
                "i0W=8, i1H=4, i1W=16, out_stride=16, osub_off=0, res_in_sub_off=8, pattern=7, "
                "dup=[])"}));
}

TEST(PassLower, ResidualPatternsAndOlvet1Branches) {
  struct Case {
    std::variant<ActResidualImpl, ActResidualOlvet1Impl> impl;
    int32_t pattern;
    size_t count;
  };
  // The pattern depends on both the implementation and whether the addition comes before the
  // activation: 15 or 7 for the plain one, 3 or 2 for the other.
  const Case cases[] = {
      {ActResidualImpl{.add_before_act = false}, 15, 7},
      {ActResidualImpl{.add_before_act = true}, 7, 7},
      {ActResidualOlvet1Impl{.add_before_act = false}, 3, 6},
      {ActResidualOlvet1Impl{.add_before_act = true}, 2, 6},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.Add(Residual(c.impl), kAct);
    const LoweredCode lowered = f.Lower();
    ASSERT_EQ(lowered.code.size(), c.count);
    // The run record closes the sequence, after the setups it relies on, so it is the last
    // instruction.
    const auto& run = std::get<RunPipeline>(lowered.code(*std::prev(lowered.code.end())));
    EXPECT_EQ(run.pattern, c.pattern);
    EXPECT_EQ(run.input1, D(0, 5));
  }
  Fixture f;
  // act0_off is 0 while b0_off and req0_off are -1. Zero is a real offset and keeps the activation
  // enabled; only the steps given -1 are switched off.
  f.Add(Residual(ActResidualOlvet1Impl{.i0zp = 1, .output0_zp = 2, .i1zp = 3, .output1_zp = 4,
                                       .b0_off = -1, .act0_off = 0, .req0_off = -1,
                                       .req1_off = 7, .leaky_offset = 9}),
        kAct);
  const std::vector<std::string> lines = Lines(f.Lower());
  // Skips the bias setup in front and the run record at the end, leaving the activation and the
  // three requantize branches.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5),
            (std::vector<std::string>{
                "[0 0.0] 0.3: ActivationSetup(buf=W0.4, enable=1, type=0, off=0)",
                "[0 0.0] 0.4: RequantizeSetup(buf=W0.4, branch=0, enable=0, inZp=1, outZp=2, "
                "off=0)",
                "[0 0.0] 0.5: RequantizeSetup(buf=W0.4, branch=1, enable=1, inZp=3, outZp=4, "
                "off=7)",
                "[0 0.0] 0.6: RequantizeSetup(buf=W0.4, branch=2, enable=1, inZp=1, outZp=2, "
                "off=9)"}));
}

// Width is set up first as dim_sel=0 and height second as dim_sel=1, both from buffer W0.1.
// scale_w_offset 48 belongs to the width record, and the height record starts at offset 0. The
// batch 2 is carried to all three records.
TEST(PassLower, UpsamplingSetsUpWidthThenHeightThenScales) {
  Fixture f;
  f.Add(Upsampling{.dest = D(0, 2), .param_buf = W(0, 1), .in_buf = D(0, 1), .oH = 6, .oW = 10,
                   .in_stride = 5, .dim_start_h = 12, .dim_start_w = 20, .dim_off_h = 6,
                   .dim_off_w = 10, .scale_w_offset = 48, .batch = 2, .signed_input = true,
                   .duplicates = {D(0, 3), D(0, 4)}},
        kAct);
  EXPECT_EQ(Lines(f.Lower()),
            (std::vector<std::string>{
                "[2 0.0] 0.2: ScaleSetup(buf=W0.1, dim_off=10, dim_sel=0, dim_size=10, "
                "dim_start=20, offset=48)",
                "[2 0.0] 0.3: ScaleSetup(buf=W0.1, dim_off=6, dim_sel=1, dim_size=6, "
                "dim_start=12, offset=0)",
                "[2 0.0] 0.4: RunScale(dest=D0.2, input=D0.1, in_stride=5, oH=6, oW=10, "
                "duplicates=[D0.3, D0.4, ])"}));
}

TEST(PassLower, SpillsAndFillsBecomeStoresAndLoadsOfTheSlot) {
  Fixture f;
  f.spill_offsets = {{S(0, 1), 512}, {S(0, 2), 1000}};
  // No stride is given for this spill or for the fill after it, so both come out with the tile
  // width 9 as their stride and with the slot's offset 512 as their address.
  f.Add(SpillTile{.dest_buf = S(0, 1), .databuf = D(0, 1), .h = 7, .w = 9}, kStore);
  f.Add(FillTile{.dest = D(0, 2), .spill = S(0, 1), .h = 7, .w = 9}, kLoad);
  // Part of a slot: 16 planes of 44 pixels, 10 of each read from pixel 44 on.
  f.Add(FillTile{.dest = D(0, 3), .spill = S(0, 2), .h = 1, .w = 10, .stride = 10,
                 .offset = 44},
        kLoad);
  const LoweredCode lowered = f.Lower();
  EXPECT_EQ(Lines(lowered),
            (std::vector<std::string>{
                "[0 0.0] 0.4: StoreTile(bufferAddr=512, databuf=D0.1, stride=9, h=7, w=9, "
                "is_spill=true)",
                "[0 0.0] 0.5: LoadTile(dest=D0.2, addr=512, stride=9, h=7, w=9, d=16, "
                "duplicate=0, is_fill=true, duplicates=[])",
                "[0 0.0] 0.6: LoadTile(dest=D0.3, addr=1660, stride=10, h=1, w=10, d=16, "
                "duplicate=0, is_fill=true, duplicates=[])"}));
  EXPECT_EQ(Units(lowered), (std::vector<Unit>{kStore, kLoad, kLoad}));
  // The text shows neither field. The address 1660 and addr_offset 44 add up to 1704, which is the
  // slot's offset 1000 plus 16 channels times 44.
  const auto& partial = std::get<LoadTile>(lowered.code(Id(0, 6)));
  EXPECT_EQ(partial.row_width, 10);
  EXPECT_EQ(partial.addr_offset, 44);

  // The load's address would pass 32 bits: refused, not wrapped.
  Fixture far;
  // By the same sum as above, the address would be 2147483000 + 15 x 100 = 2147484500, past the
  // largest 32-bit value 2147483647.
  far.spill_offsets = {{S(0, 1), 2147483000}};
  far.Add(FillTile{.dest = D(0, 1), .spill = S(0, 1), .h = 1, .w = 10, .stride = 10,
                   .offset = 100},
          kLoad);
  EXPECT_THROW(far.Lower(), std::overflow_error);
}

// Each case leaves out one entry that lowering has to look up: the instruction's unit, or the
// slot's offset for a spill and for a fill.
TEST(PassLower, MissingUnitOrSpillOffsetThrows) {
  struct Case {
    const char* name;
    bool with_unit;
    bool with_offset;
    bool fill;
  };
  for (const Case& c : {Case{"no unit", false, true, false}, Case{"no spill slot", true, false, false},
                        Case{"fill without a slot", true, false, true}}) {
    Fixture f;
    if (c.with_offset) f.spill_offsets[S(0, 1)] = 0;
    if (c.fill) {
      f.Add(FillTile{.dest = D(0, 1), .spill = S(0, 1), .h = 1, .w = 1}, kLoad);
    } else {
      f.Add(SpillTile{.dest_buf = S(0, 1), .databuf = D(0, 1), .h = 1, .w = 1}, kStore);
    }
    // Add() always records a unit, so the entry has to be removed afterwards.
    if (!c.with_unit) f.units.clear();
    try {
      f.Lower();
      // Reached only when Lower() returns without throwing.
      ADD_FAILURE() << c.name;
    } catch (const std::out_of_range& e) {
      // The text is the standard library's own for a failed map lookup, so it shows that the
      // exception comes straight from at(), and it depends on the library in use.
      EXPECT_STREQ(e.what(), "map::at") << c.name;
    }
  }
}

TEST(PassLower, PlaceholderLeftInTheCode) {
  Fixture f;
  // A dummy store is a placeholder that an earlier merge step removes. Lowering has no record for
  // it and stops with an internal error instead of dropping it.
  f.Add(DummyStore<Buffer<DATA>>{.source = D(0, 1)}, kStore);
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { f.Lower(); }),
              ::testing::HasSubstr(
                  "Check failed: false all dummies should have been removed by merge by now"));
}

// Printing a variant gives the text of the record it holds, without naming the variant. The first
// record sets batch 1 and b0 0.1, which appear as [1 0.1]; the second leaves both at their
// defaults.
TEST(LoweredInstructionText, VariantsPrintTheHeldRecord) {
  const LoweredInstruction lowered = BiasAddSetup{.enable = 1, .buf = W(0, 2), .off = 3,
                                                  .id = Id(0, 7), .b0 = Id(0, 1), .batch = 1};
  EXPECT_EQ(Text(lowered), "[1 0.1] 0.7: BiasAddSetup(buf=W0.2, enable=1, off=3)");
  const PartlyLoweredInstruction mixed =
      RunScale{.dest = D(0, 1), .input = D(0, 2), .oH = 2, .oW = 3, .in_stride = 4,
               .id = Id(0, 8)};
  EXPECT_EQ(Text(mixed),
            "[0 0.0] 0.8: RunScale(dest=D0.1, input=D0.2, in_stride=4, oH=2, oW=3, "
            "duplicates=[])");
}

}  // namespace
}  // namespace ruvo::compile

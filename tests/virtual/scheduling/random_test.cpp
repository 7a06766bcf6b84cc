/*
 * Pins down the exact numbers that `Random` and its helpers draw, and how many engine outputs each
 * draw uses up. Both matter because one engine serves all draws of a source: a call that used one
 * output more or less would shift everything drawn after it. The expected tables all start from
 * the engine's default seed. Further tests cover the ranges for units and banks and the arguments
 * that are refused.
 */
#include "virtual/scheduling/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "support/refusal.h"
#include "support/test_arch.h"

namespace ruvo::compile::schedule {
namespace {

using vyn::testing_arch::SmallArch;
using vyn::testing_arch::Units;

// How many engine outputs a call used: the distance from a fresh engine.
template <class F>
int OutputsUsed(F&& draw) {
  // The source and the default-built engine start in the same state, so stepping the latter until
  // the two compare equal counts the outputs. Up to 63 can be found; beyond that the result is -1.
  Random random(SmallArch());
  draw(random);
  std::mt19937_64 fresh;
  for (int used = 0; used < 64; ++used) {
    if (fresh == random.engine()) return used;
    fresh();
  }
  return -1;
}

TEST(Random, EngineStartsFromSeed5489) {
  Random random(SmallArch());
  EXPECT_EQ(random.engine()(), 14514284786278117030u);
  EXPECT_EQ(random.engine()(), 4620546740167642908u);
  EXPECT_EQ(random.engine()(), 13109570281517897720u);
}

TEST(Random, DrawsMatchTheWrittenProcedures) {
  struct Case {
    const char* name;
    void (*draw)(Random&, std::vector<uint64_t>&);
    std::vector<uint64_t> want;
    int outputs;
  };
  // Draws scale the output down instead of taking a remainder. The first output is about 0.787 of
  // 2^64, which gives 7 for NextInt(10) and 2 for NextInt(3). For the wide range three outputs map
  // to each value; the first output lies beyond three times the range and is rejected, and the
  // second divided by 3 is the result. A geometric p of 1 or more gives 0 but still uses an
  // output.
  const Case cases[] = {
      {"NextInt(10) x8",
       [](Random& r, std::vector<uint64_t>& out) {
         for (int i = 0; i < 8; ++i) out.push_back(r.NextInt(10));
       },
       {7, 2, 7, 9, 0, 4, 2, 0}, 8},
      {"NextInt(3) x8",
       [](Random& r, std::vector<uint64_t>& out) {
         for (int i = 0; i < 8; ++i) out.push_back(r.NextInt(3));
       },
       {2, 0, 2, 2, 0, 1, 0, 0}, 8},
      {"NextInt(1)", [](Random& r, std::vector<uint64_t>& out) { out.push_back(r.NextInt(1)); },
       {0}, 1},
      {"uniform [0, 2^62 + 12344]",
       [](Random& r, std::vector<uint64_t>& out) {
         out.push_back(UniformDraw(0, (uint64_t{1} << 62) + 12344, r.engine()));
       },
       {1540182246722547636u}, 2},
      {"geometric p = 0.1 x6",
       [](Random& r, std::vector<uint64_t>& out) {
         for (int i = 0; i < 6; ++i) out.push_back(r.DrawGeometric(20, 0.1));
       },
       {14, 2, 11, 27, 0, 4}, 6},
      {"geometric p = 1", [](Random& r, std::vector<uint64_t>& out) { out.push_back(r.DrawGeometric(1, 1.0)); },
       {0}, 1},
      {"geometric p = 5/3",
       [](Random& r, std::vector<uint64_t>& out) { out.push_back(r.DrawGeometric(3, 5.0 / 3)); },
       {0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> got;
    // The count and the values come from the same run, as the draw fills `got` while its outputs
    // are counted.
    EXPECT_EQ(OutputsUsed([&](Random& r) { c.draw(r, got); }), c.outputs);
    EXPECT_EQ(got, c.want);
  }
}

TEST(Shuffle, FollowsThePairwiseProcedure) {
  struct Case {
    std::vector<int> list;
    std::vector<int> want;
    int outputs;
  };
  // One output places two elements, and a list of even length first spends one on its second
  // element alone: 8 elements take 1 + 3, 5 take 2. In {4, 5, 6, 7} the first draw leaves the 5 in
  // place, and the second swaps the 6 with the 4 and leaves the 7.
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, {2, 1, 0, 5, 3, 7, 6, 4}, 4},
      {{0, 1, 2, 3, 4}, {4, 3, 1, 2, 0}, 2},
      {{4, 5, 6, 7}, {6, 5, 4, 7}, 2},
      {{9}, {9}, 0},
      {{}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.size());
    std::vector<int> list = c.list;
    EXPECT_EQ(OutputsUsed([&](Random& r) { Shuffle(list, r.engine()); }), c.outputs);
    EXPECT_EQ(list, c.want);
  }
}

TEST(Random, TwoSourcesRepeatEachOther) {
  Random a(SmallArch()), b(SmallArch());
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(a.NextInt(7), b.NextInt(7));
    EXPECT_EQ(a.DrawUnit(Module::LOAD_TILE), b.DrawUnit(Module::LOAD_TILE));
    EXPECT_EQ(a.DrawBank(Memory::DATA_M), b.DrawBank(Memory::DATA_M));
  }
}

TEST(Random, UnitAndBankRanges) {
  struct Case {
    Units units;
    int32_t conv_per_act;
    int64_t conv_high;
  };
  // The division rounds down: 4 units for 2 acts give 2, 3 give 1 and 1 gives 0. The range ends
  // one below that, so in the last case it is empty.
  const Case cases[] = {
      {{4, 0, 2, 1, 1, 1}, 2, 1},
      {{3, 0, 2, 1, 1, 1}, 1, 0},
      {{1, 0, 2, 1, 1, 1}, 0, -1},
  };
  for (const auto& c : cases) {
    const Random random(SmallArch(c.units));
    EXPECT_EQ(random.UnitsPerAct(Module::CONVOLUTION), c.conv_per_act);
    EXPECT_EQ(random.UnitRange(Module::CONVOLUTION).low(), 0);
    EXPECT_EQ(random.UnitRange(Module::CONVOLUTION).high(), c.conv_high);
  }
  Random random(SmallArch({1, 0, 1, 2, 1, 1}));
  for (int i = 0; i < 20; ++i) {
    const Unit unit = random.DrawUnit(Module::LOAD_TILE);
    EXPECT_EQ(unit.type, Module::LOAD_TILE);
    EXPECT_TRUE(unit.id == 0 || unit.id == 1);
    EXPECT_LT(random.DrawBank(Memory::ACC_M), 2);
    EXPECT_LT(random.DrawBank(Memory::WEIGHT_M), 2);
  }
  // Neither this memory nor this module has a range to draw from.
  EXPECT_THROW(random.DrawBank(Memory::DDR_DATA_M), std::out_of_range);
  EXPECT_THROW(random.DrawUnit(Module::MERGE_SUB_TILES), std::out_of_range);
}

TEST(Random, RefusesEmptyRangesAndUselessProbabilities) {
  Random random(SmallArch());  // no depthwise units
  EXPECT_THROW(random.NextInt(0), std::invalid_argument);
  EXPECT_THROW(random.NextInt(-3), std::invalid_argument);
  EXPECT_THROW(UniformInt(0, -1)(random.engine()), std::invalid_argument);
  EXPECT_THROW(Geometric(0.0), std::invalid_argument);
  EXPECT_THROW(Geometric(-0.5), std::invalid_argument);
  EXPECT_THROW(Geometric(std::nan("")), std::invalid_argument);
  // 1 - 1e-20 rounds to 1 in a double, and the logarithm of that is 0.
  EXPECT_THROW(Geometric(1e-20), std::invalid_argument);
  std::mt19937_64 fresh;
  EXPECT_EQ(random.engine(), fresh);  // nothing was drawn
}

// The convolution range covers the units of one act, not all of them, so a number drawn from it
// would not yet name a unit.
TEST(Random, ConvolutionUnitsAreNotDrawnByKind) {
  Random random(SmallArch());
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] { random.DrawUnit(Module::CONVOLUTION); }),
      ::testing::HasSubstr("type != Module::CONVOLUTION && type != Module::DW_CONVOLUTION"));
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] { random.DrawUnit(Module::DW_CONVOLUTION); }),
      ::testing::HasSubstr("type != Module::CONVOLUTION && type != Module::DW_CONVOLUTION"));
}

}  // namespace
}  // namespace ruvo::compile::schedule

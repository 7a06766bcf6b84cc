/*
 * Checks the helpers that mutators share: picking a waiting instruction, choosing a unit, moving a
 * super convolution and reordering its convolutions. Placement and groups are set in the fixture's
 * solution before Build copies it into the partition; waits are recorded afterwards, in the
 * partition's own solution. Moves and compute order edits change a Solution the caller passes in,
 * while the order change returns an optional new one. Several tests also count random outputs,
 * because an extra draw would shift the later choices of a seeded run.
 */
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "virtual/scheduling/mutators/partition_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using instructions::InterconnectType;
using testing::EightConvUnits;
using testing::OutputsUsed;
using testing::PartitionFixture;
using Units = std::vector<Unit>;

Unit Conv(int32_t i) { return Unit{Module::CONVOLUTION, i}; }
Unit Act(int32_t i) { return Unit{Module::ACT, i}; }

// Makes the instructions wait, in the current solution's record, as long
// as given (released at 0, started at the wait).
void Waited(Partition& partition, const std::vector<std::pair<InstrId, int64_t>>& waits) {
  // This is the partition's copy of the solution, so call it after Build; a span written to the
  // fixture's solution by then would not be seen. Instructions that are not listed get no span
  // here.
  auto& record = partition.solution().waiting_instructions;
  for (const auto& [id, wait] : waits) record.spans_[id] = Span(wait, wait + 9);
}

TEST(NextUnit, AnotherUnitUnlessThereIsOnlyOne) {
  struct Case {
    Units units;
    Unit current;
    Unit want;
  };
  // The last two cases have a single unit to offer: it is returned whether it is the current unit
  // or, as with 2 against 4, the current one is not in the list at all.
  const Case cases[] = {
      {{Conv(0), Conv(1)}, Conv(0), Conv(1)},
      {{Conv(0), Conv(1)}, Conv(1), Conv(0)},
      {{Conv(4)}, Conv(4), Conv(4)},
      {{Conv(4)}, Conv(2), Conv(4)},
  };
  for (const Case& c : cases) {
    for (int repeat = 0; repeat < 4; ++repeat) {
      Random random(EightConvUnits());
      // Skipping zero to three outputs starts the pick from different draws, so the result must
      // hold for more than one random value.
      for (int i = 0; i < repeat; ++i) random.engine()();
      EXPECT_EQ(NextUnit(random, c.units, c.current), c.want);
    }
  }
  Random random(EightConvUnits());
  // An empty list is refused with an exception, so callers have to check for units first.
  EXPECT_THROW(NextUnit(random, {}, Conv(0)), std::out_of_range);
}

TEST(RandMostWaitingInstr, MostWaitingOfFewOneOutputPerPick) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    PartitionFixture f;
    for (int i = 0; i < n; ++i) f.AddSuperConv(1, 0);
    Partition& partition = f.Build();
    std::vector<std::pair<InstrId, int64_t>> waits;
    // The acts, the last waiting longest.
    for (int i = 0; i < n; ++i) waits.emplace_back(f.super_convs.at(i + 1).acts[0], 10 * (i + 1));
    Waited(partition, waits);
    const Span all(0, std::numeric_limits<int64_t>::max());
    // With at most five candidates the pick is the longest waiting one. For n = 3 the acts wait
    // 10, 20 and 30 cycles and the third is returned.
    EXPECT_EQ(RandMostWaitingInstr(partition, all, {}), waits.back().first);
    EXPECT_EQ(OutputsUsed(partition.random()), 1);
    // The latest span ends at cycle 59, so this window holds no candidate and the zero id is
    // returned.
    EXPECT_EQ(RandMostWaitingInstr(partition, Span(1000, 2000), {}), InstrId{0});
    // The count runs from the start of the source, so a total that is still 1 means the empty
    // window drew nothing.
    EXPECT_EQ(OutputsUsed(partition.random()), 1);
  }
}

TEST(InstructionQueries, KindsSpansAndBuffers) {
  PartitionFixture f;
  const SuperConvId sc = f.AddSuperConv(2, 0);
  Partition& partition = f.Build();
  const SuperConv& record = f.super_convs.at(sc);
  // The fixture numbers instructions from 1 in the order added: tile load, weight load, then the
  // convolution that reads them. Ids 1 and 2 are therefore the loads of the first convolution.
  const InstrId load_tile = compile::testing::Id(0, 1);
  const InstrId load_weight = compile::testing::Id(0, 2);
  EXPECT_TRUE(IsConvOrAct(partition, record.convs[0]));
  EXPECT_TRUE(IsConvOrAct(partition, record.acts[0]));
  EXPECT_FALSE(IsConvOrAct(partition, load_tile));
  EXPECT_THROW(IsConvOrAct(partition, compile::testing::Id(0, 99)), std::out_of_range);
  EXPECT_EQ(SuperConvOf(partition, record.acts[0]), sc);
  // The fixture numbers super convolutions from 1, which leaves 0 to mean that the instruction
  // belongs to none.
  EXPECT_EQ(SuperConvOf(partition, load_tile), 0u);

  EXPECT_EQ(InstructionsSpan(partition, {}), Span(0, 0));
  EXPECT_EQ(MaxSpanDuration(partition, {}), 0);
  // Loads need no span: the shortest convolution stays the largest value.
  const ConvsAndLoads found =
      GetConvsLoadsSmallestSpan(partition, {load_tile, record.acts[0], load_weight});
  // The act in the input is neither a convolution nor a load, so it lands in neither list.
  EXPECT_TRUE(found.convs.empty());
  EXPECT_EQ(found.loads, (std::vector<InstrId>{load_tile, load_weight}));
  EXPECT_EQ(found.smallest, std::numeric_limits<int64_t>::max());

  using compile::testing::D;
  using compile::testing::W;
  // The second convolution contributes the data and weight it reads, D(1, 2) and W(1, 2); the
  // weight load adds the buffer it writes, W(1, 1).
  const WeightDataBuffers buffers =
      GetWeightDataBuffers(partition, {record.convs[1]}, {load_tile, load_weight});
  EXPECT_EQ(buffers.datas, (std::set<buffer::XBuf>{D(1, 2)}));  // data loads are left out
  EXPECT_EQ(buffers.weights, (std::set<buffer::XBuf>{W(1, 1), W(1, 2)}));
}

TEST(SuperConvOkToMutate, FrozenWhileItsConvolutionsShareAnInput) {
  struct Case {
    InterconnectType type;
    bool want;
  };
  const Case cases[] = {
      {InterconnectType::None, true},          {InterconnectType::SharedData, false},
      {InterconnectType::SharedWeight, false}, {InterconnectType::WideInput, true},
      {InterconnectType::WideKernel, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(2, 0);
    const InstrId second = f.super_convs.at(sc).convs[1];
    // One of the two convolutions is in the group, which is enough to freeze the whole super
    // convolution for the sharing types.
    f.solution.interconnect_group_of[second] = 7;
    f.solution.interconnect_groups[7] = {7, c.type, {second}};
    Partition& partition = f.Build();
    EXPECT_EQ(SuperConvOkToMutate(partition, partition.solution(), sc, false), c.want);
    // The last argument makes no difference for any of these group types.
    EXPECT_EQ(SuperConvOkToMutate(partition, partition.solution(), sc, true), c.want);
  }
}

TEST(PossibleUnitsAndSpread, SpreadSuperConvolutionsKeepTheirChainPosition) {
  struct Case {
    const char* modes;
    int32_t spread;  // 0: not spread
    Units want;
  };
  const Units all = {Conv(0), Conv(1), Conv(2), Conv(3), Conv(4), Conv(5), Conv(6), Conv(7)};
  // With a mode set, the admitted units are those where the unit number plus one is a multiple of
  // the spread: 1, 3, 5 and 7 for a spread of two, 3 and 7 for four. A spread of one admits all
  // eight, with or without a mode.
  const Case cases[] = {
      {"{}", 0, all},
      {"wide_input_mode: true", 0, all},
      {"wide_input_mode: true", 2, {Conv(1), Conv(3), Conv(5), Conv(7)}},
      {"shared_data_mode: true", 4, {Conv(3), Conv(7)}},
      {"wide_input_mode: true", 1, all},
      {"{}", 2, {}},  // without a mode a spread fits nowhere
      {"{}", 1, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.modes << " spread " << c.spread);
    PartitionFixture f(EightConvUnits(), c.modes);
    const SuperConvId sc = f.AddSuperConv(2, 1);
    if (c.spread > 0) f.solution.spread_super_convs[sc] = c.spread;
    Partition& partition = f.Build();
    const auto [units, spread] = PossibleUnitsAndSpread(partition, partition.solution(), sc);
    EXPECT_EQ(units, c.want);
    // A super convolution without an entry counts as spread over one unit. The recorded spread is
    // reported even when no unit admits it.
    EXPECT_EQ(spread, c.spread > 0 ? c.spread : 1);
  }
}

TEST(MoveSuperConvOfToRandUnit, MovesWithItsActsUnlessFrozenOrDrawnInPlace) {
  {
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(2, 1);
    Partition& partition = f.Build();
    Solution solution = partition.solution();
    const InstrId act = f.super_convs.at(sc).acts[0];
    // Any member names the super convolution: here a convolution is passed, in the next block the
    // act, and the unit of the whole is what moves.
    ASSERT_TRUE(MoveSuperConvOfToRandUnit(partition, solution, f.super_convs.at(sc).convs[0]));
    const Unit moved = solution.super_conv_unit_of.at(sc);
    EXPECT_NE(moved, Conv(1));
    // Eight convolution units over two act units make four per act unit, so a move to unit 6 takes
    // the act to act unit 1.
    EXPECT_EQ(solution.non_conv_unit_of[act], Act(moved.id / 4));
  }
  {
    // One convolution unit: the draw keeps the unit.
    PartitionFixture f(vyn::testing_arch::SmallArch());
    const SuperConvId sc = f.AddSuperConv(2, 0);
    Partition& partition = f.Build();
    Solution solution = partition.solution();
    EXPECT_FALSE(MoveSuperConvOfToRandUnit(partition, solution, f.super_convs.at(sc).acts[0]));
    EXPECT_EQ(solution.super_conv_unit_of.at(sc), Conv(0));
    // The draw takes place even with a single unit to choose from, and false reports that nothing
    // changed.
    EXPECT_EQ(OutputsUsed(partition.random()), 1);
  }
  {
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(2, 1);
    const InstrId first = f.super_convs.at(sc).convs[0];
    f.solution.interconnect_group_of[first] = 3;
    f.solution.interconnect_groups[3] = {3, InterconnectType::SharedWeight, {first}};
    Partition& partition = f.Build();
    Solution solution = partition.solution();
    EXPECT_FALSE(MoveSuperConvOfToRandUnit(partition, solution, first));
    EXPECT_EQ(solution.super_conv_unit_of.at(sc), Conv(1));
    // The frozen group is noticed before the draw, so a refused move leaves the random source
    // untouched.
    EXPECT_EQ(OutputsUsed(partition.random()), 0);
  }
}

TEST(MoveInstrToRandUnit, AnyUnitOfTheKind) {
  PartitionFixture f(vyn::testing_arch::SmallArch({1, 0, 1, 2, 1, 1}));
  f.AddSuperConv(1, 0);
  Partition& partition = f.Build();
  const InstrId load = compile::testing::Id(0, 1);
  std::set<int32_t> seen;
  for (int i = 0; i < 20; ++i) {
    // Each round starts from a fresh copy with the load on unit 0, while the random source runs
    // on, so the rounds draw different values.
    Solution solution = partition.solution();
    // Unit 0 is among the units seen, so true is also returned when the draw lands on the unit the
    // load already had.
    EXPECT_TRUE(MoveInstrToRandUnit(partition, solution, load));
    EXPECT_EQ(solution.non_conv_unit_of[load].type, Module::LOAD_TILE);
    seen.insert(solution.non_conv_unit_of[load].id);
  }
  EXPECT_EQ(seen, (std::set<int32_t>{0, 1}));
}

AnyId A(InstrId id) { return AnyId(id); }

TEST(ComputeOrderEdits, EraseLeavesTheActsInsertPutsTheOrderBack) {
  PartitionFixture f;
  const SuperConvId first = f.AddSuperConv(2, 0);
  const SuperConvId second = f.AddSuperConv(3, 1);
  Partition& partition = f.Build();
  const auto& c1 = f.super_convs.at(first).convs;
  const auto& c2 = f.super_convs.at(second).convs;
  const InstrId a1 = f.super_convs.at(first).acts[0];
  const InstrId a2 = f.super_convs.at(second).acts[0];
  Solution solution = partition.solution();
  // Three entries precede the erased run: two convolutions and the first act. After the erase the
  // second act stands at index 3, and the insert below needs it there, since the convolutions go
  // directly before their act.
  EXPECT_EQ(EraseSuperConvFromComputeOrder(solution, second), 3u);
  EXPECT_EQ(solution.compute_order, (std::vector<AnyId>{A(c1[0]), A(c1[1]), A(a1), A(a2)}));
  // Change the order between the erase and the insert. The erase compares the run with this list,
  // so changing it earlier would make the check fail; the insert then writes the run in the new
  // order.
  solution.super_conv_order.at(second) = {c2[2], c2[0], c2[1]};
  InsertSuperConvToComputeOrder(partition, solution, second, 3);
  EXPECT_EQ(solution.compute_order,
            (std::vector<AnyId>{A(c1[0]), A(c1[1]), A(a1), A(c2[2]), A(c2[0]), A(c2[1]), A(a2)}));
}

TEST(ChangeSuperConvInstructionOrder, ShuffleSwapsTwoRotateMovesTheWaitingOne) {
  {
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(2, 0);
    Partition& partition = f.Build();
    const auto convs = f.super_convs.at(sc).convs;
    // The first convolution is the only instruction with a recorded wait, so the pick must fall on
    // it.
    Waited(partition, {{convs[0], 5}});
    const auto copy = ChangeSuperConvInstructionOrder<false>(partition, partition.solution());
    ASSERT_TRUE(copy.has_value());
    // Two convolutions have just one other order, so the result does not depend on the draw.
    EXPECT_EQ(copy->super_conv_order.at(sc), (std::vector<InstrId>{convs[1], convs[0]}));
    EXPECT_EQ(copy->compute_order.front(), A(convs[1]));
    // The change is made in the returned copy; the solution passed in keeps its order.
    EXPECT_EQ(partition.solution().super_conv_order.at(sc), convs);
  }
  {
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(3, 0);
    Partition& partition = f.Build();
    const auto convs = f.super_convs.at(sc).convs;
    Waited(partition, {{convs[0], 5}});
    // After the pick, NextInt(3) draws 0 (its own place, drawn again), then 2.
    const auto copy = ChangeSuperConvInstructionOrder<true>(partition, partition.solution());
    ASSERT_TRUE(copy.has_value());
    // The waiting convolution is taken from place 0 and put at place 2, and the other two close up
    // in their old order.
    EXPECT_EQ(copy->super_conv_order.at(sc), (std::vector<InstrId>{convs[1], convs[2], convs[0]}));
    // The compute order follows the new order of the super convolution, with the act still behind
    // its convolutions.
    EXPECT_EQ(copy->compute_order, (std::vector<AnyId>{A(convs[1]), A(convs[2]), A(convs[0]),
                                                       A(f.super_convs.at(sc).acts[0])}));
  }
}

TEST(ChangeSuperConvInstructionOrder, NothingForOneConvolutionFrozenOrNoConvolution) {
  struct Case {
    const char* name;
    int32_t convs;
    InterconnectType group;
    bool waiting_act;
  };
  // Three separate reasons to give up: a single convolution has no other order, a shared input
  // freezes the order, and a pick that lands on an act gives no convolution to move.
  const Case cases[] = {
      {"one convolution", 1, InterconnectType::None, false},
      {"shared data", 2, InterconnectType::SharedData, false},
      {"an act waited", 2, InterconnectType::None, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionFixture f;
    const SuperConvId sc = f.AddSuperConv(c.convs, 0);
    const auto& record = f.super_convs.at(sc);
    if (c.group != InterconnectType::None) {
      // Only the first convolution is mapped to the group, though the group lists them all.
      f.solution.interconnect_group_of[record.convs[0]] = 1;
      f.solution.interconnect_groups[1] = {1, c.group, record.convs};
    }
    Partition& partition = f.Build();
    Waited(partition, {{c.waiting_act ? record.acts[0] : record.convs[0], 5}});
    for (const bool rotate : {false, true}) {
      const auto copy =
          rotate ? ChangeSuperConvInstructionOrder<true>(partition, partition.solution())
                 : ChangeSuperConvInstructionOrder<false>(partition, partition.solution());
      EXPECT_FALSE(copy.has_value());
    }
  }
}

TEST(ChangeSuperConvInstructionOrder, NothingWhenTheSolutionListsOneConvolution) {
  // A solution that disagrees with the record, as a foreign checkpoint can:
  // no other order exists, and none is looked for forever.
  PartitionFixture f;
  const SuperConvId sc = f.AddSuperConv(2, 0);
  const auto convs = f.super_convs.at(sc).convs;
  // The list has two entries but one distinct id, so its length alone does not show that a swap or
  // a rotation would give the same order again.
  f.solution.super_conv_order.at(sc) = {convs[0], convs[0]};
  Partition& partition = f.Build();
  Waited(partition, {{convs[0], 5}});
  EXPECT_FALSE(ChangeSuperConvInstructionOrder<false>(partition, partition.solution()).has_value());
  EXPECT_FALSE(ChangeSuperConvInstructionOrder<true>(partition, partition.solution()).has_value());
}

}  // namespace
}  // namespace ruvo::compile::schedule

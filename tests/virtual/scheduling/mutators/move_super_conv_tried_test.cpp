// The moves of a super convolution that remember the units they tried, and
// the refusals of a compute order that breaks the super convolutions' runs.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/mutators/partition_fixture.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using testing::EightConvUnits;
using testing::OutputsUsed;
using testing::PartitionFixture;
using Units = std::vector<Unit>;

Unit Conv(int32_t i) { return Unit{Module::CONVOLUTION, i}; }

// Eight convolution units, a reduction chain of four, four convolution
// units per act unit: from unit g a super convolution of l convolutions may
// spread over min(g mod 4 + 1, l) units when that fills whole chains, else
// over the four of its act unit when g is the last of them, else not.
TEST(PossibleUnitsAndSpread, AvoidingTriesKeepsUntriedUnitsOfTheSameSpread) {
  struct Case {
    const char* modes;
    int32_t convs;
    int32_t spread;  // 0: not spread
    std::set<Unit> tried;
    Units want;
    Units want_chain_position;  // of the form that neither reads nor records tries
  };
  const Units all = {Conv(0), Conv(1), Conv(2), Conv(3), Conv(4), Conv(5), Conv(6), Conv(7)};
  const Case cases[] = {
      {"wide_input_mode: true", 2, 0, {Conv(1)}, all, all},  // not spread: tries are not read
      {"wide_input_mode: true", 2, 1, {}, {Conv(0), Conv(1), Conv(2), Conv(4), Conv(5), Conv(6)},
       all},
      {"wide_input_mode: true", 2, 1, {Conv(0), Conv(5)}, {Conv(1), Conv(2), Conv(4), Conv(6)},
       all},
      // Units 3 and 7 end an act unit's group: two convolutions spread over four there.
      {"wide_input_mode: true", 2, 2, {}, {}, {Conv(1), Conv(3), Conv(5), Conv(7)}},
      {"wide_input_mode: true", 2, 4, {}, {Conv(3), Conv(7)}, {Conv(3), Conv(7)}},
      {"shared_data_mode: true", 8, 4, {}, {Conv(3), Conv(7)}, {Conv(3), Conv(7)}},
      {"wide_input_mode: true", 6, 4, {Conv(3)}, {Conv(7)}, {Conv(3), Conv(7)}},
      {"{}", 2, 1, {Conv(2)}, {Conv(0), Conv(1), Conv(3), Conv(4), Conv(5), Conv(6), Conv(7)},
       all},
      {"{}", 8, 4, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.modes << ", " << c.convs << " convs, spread "
                                      << c.spread << ", " << c.tried.size() << " tried");
    PartitionFixture f(EightConvUnits(), c.modes);
    const SuperConvId sc = f.AddSuperConv(c.convs, 3);
    if (c.spread > 0) f.solution.spread_super_convs[sc] = c.spread;
    Partition& partition = f.Build();
    const InstrId id = f.super_convs.at(sc).acts[0];
    TriedUnits tried;
    if (!c.tried.empty()) tried[id] = c.tried;
    const TriedUnits before = tried;

    const auto [units, spread] =
        PossibleUnitsAndSpread<true, true>(partition, partition.solution(), id, {}, tried);
    EXPECT_EQ(units, c.want);
    EXPECT_EQ(spread, c.spread > 0 ? c.spread : 1);
    // The filter makes the instruction's entry; the draw fills it.
    EXPECT_EQ(tried, (c.spread > 0 ? TriedUnits{{id, c.tried}} : before));

    const auto [chain_units, chain_spread] =
        PossibleUnitsAndSpread<false, false>(partition, partition.solution(), id, {}, tried);
    EXPECT_EQ(chain_units, c.want_chain_position);
    EXPECT_EQ(chain_spread, spread);
  }
}

TEST(MoveSuperConvOfToRandUnit, RecordsEveryDrawnUnitAndStopsWhenAllAreTried) {
  PartitionFixture f(EightConvUnits(), "wide_input_mode: true");
  const SuperConvId sc = f.AddSuperConv(6, 3);
  f.solution.spread_super_convs[sc] = 4;
  Partition& partition = f.Build();
  const InstrId id = f.super_convs.at(sc).convs[0];
  const InstrId act = f.super_convs.at(sc).acts[0];
  Solution solution = partition.solution();
  const auto move = [&](InstrId which, TriedUnits& tries) {
    return MoveSuperConvOfToRandUnit<true, true>(partition, solution, which, {}, tries);
  };

  // Units 3 and 7 admit the spread of four: the other one is drawn.
  TriedUnits tried;
  ASSERT_TRUE(move(id, tried));
  EXPECT_EQ(solution.super_conv_unit_of.at(sc), Conv(7));
  EXPECT_EQ(solution.non_conv_unit_of[act], (Unit{Module::ACT, 1}));
  EXPECT_EQ(solution.spread_super_convs.at(sc), 4);
  EXPECT_EQ(tried, (TriedUnits{{id, {Conv(7)}}}));

  // Only unit 3 is left untried, and the move goes back there.
  ASSERT_TRUE(move(id, tried));
  EXPECT_EQ(solution.super_conv_unit_of.at(sc), Conv(3));
  EXPECT_EQ(tried, (TriedUnits{{id, {Conv(3), Conv(7)}}}));

  // Nothing left: no draw, no change.
  const Solution kept = solution;
  const int used = OutputsUsed(partition.random());
  EXPECT_FALSE(move(id, tried));
  EXPECT_EQ(solution.super_conv_unit_of, kept.super_conv_unit_of);
  EXPECT_EQ(OutputsUsed(partition.random()), used);
  EXPECT_EQ(tried, (TriedUnits{{id, {Conv(3), Conv(7)}}}));

  // The tries are per instruction: the act has its own.
  TriedUnits act_tried{{act, {Conv(7)}}};
  EXPECT_FALSE(move(act, act_tried));
  EXPECT_EQ(act_tried, (TriedUnits{{act, {Conv(3), Conv(7)}}}));  // drawn in place, recorded
  EXPECT_EQ(solution.super_conv_unit_of.at(sc), Conv(3));

  // The plain form neither reads nor records tries: from unit 3, unit 7
  // is drawn though tried.
  {
    Solution plain = partition.solution();
    TriedUnits ignored{{id, {Conv(7)}}};
    const bool moved =
        MoveSuperConvOfToRandUnit<false, false>(partition, plain, id, {id}, ignored);
    ASSERT_TRUE(moved);
    EXPECT_EQ(plain.super_conv_unit_of.at(sc), Conv(7));
    EXPECT_EQ(ignored, (TriedUnits{{id, {Conv(7)}}}));
  }
}

std::string Refusal(const std::function<void()>& edit) {
  try {
    edit();
  } catch (const std::logic_error& refused) {
    return refused.what();
  }
  return "accepted";
}

TEST(ComputeOrderEdits, BrokenRunsAreRefusedWithTheFailedCheck) {
  PartitionFixture f;
  const SuperConvId first = f.AddSuperConv(2, 0);
  const SuperConvId second = f.AddSuperConv(2, 1);
  Partition& partition = f.Build();
  const auto& c1 = f.super_convs.at(first).convs;
  const auto& c2 = f.super_convs.at(second).convs;
  const InstrId a1 = f.super_convs.at(first).acts[0];
  const InstrId a2 = f.super_convs.at(second).acts[0];

  struct Case {
    const char* name;
    std::vector<AnyId> order;
    const char* want;
  };
  const Case cases[] = {
      {"first missing", {AnyId(c1[1]), AnyId(a1)},
       "Check failed: first != solution.compute_order.end() "},
      {"last missing", {AnyId(c1[0]), AnyId(a1)},
       "Check failed: last != solution.compute_order.end() "},
      // Erasing from the first to the last would take the other's convolution.
      {"interleaved", {AnyId(c1[0]), AnyId(c2[0]), AnyId(c1[1]), AnyId(a1)},
       "Check failed: std::equal(first, last + 1, list.begin(), list.end()) "},
      {"reversed", {AnyId(c1[1]), AnyId(c1[0]), AnyId(a1)},
       "Check failed: std::equal(first, last + 1, list.begin(), list.end()) "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Solution solution = partition.solution();
    solution.compute_order = c.order;
    EXPECT_EQ(Refusal([&] { EraseSuperConvFromComputeOrder(solution, first); }), c.want);
    EXPECT_EQ(solution.compute_order, c.order);
  }

  // Inserted where its act does not follow: the check names what stands there.
  Solution solution = partition.solution();
  solution.compute_order = {AnyId(a2), AnyId(a1)};
  std::ostringstream found;
  found << partition.code()(a2);
  EXPECT_EQ(Refusal([&] { InsertSuperConvToComputeOrder(partition, solution, first, 0); }),
            "Check failed: *where == AnyId(act) " + found.str());
  solution.compute_order = {AnyId(a2)};
  EXPECT_EQ(Refusal([&] { InsertSuperConvToComputeOrder(partition, solution, first, 1); }),
            "Check failed: *where == AnyId(act) end of the compute order");
}

}  // namespace
}  // namespace ruvo::compile::schedule

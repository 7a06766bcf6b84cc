// The prioritised first schedule and the spreading phase of the wide modes,
// run on the scheduler's own tables.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/scheduler_config.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/schedule_checker.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/solution_builder.h"
#include "virtual/scheduling/tiny_chain_fixture.h"
#include "virtual/scheduling/wide_spread_count.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::SchedulerRig;
using compile::testing::SolutionBuilder;
using compile::testing::TinyChain;
using compile::testing::TinyChainArch;
using instructions::InstrId;

// The replay faults of the solution, flattened, by the independent checker.
std::vector<std::string> FlatReplayFaults(Scheduler& scheduler, Partition& partition, Solution solution) {
  // The solution came in by value, so the new id generator and the flattening below leave the
  // caller's solution as it was.
  solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  solution = scheduler.FlattenSolution(solution);
  // The replay must come before the spans and the end time are read, and it replaces the timing
  // the partition held until now. With false the memory ports count, whereas the generated spreads
  // further down replay with true.
  partition.Schedule(solution, false);
  const ListScheduler& run = partition.list_scheduler();
  return compile::testing::ScheduleFaults(partition.code(), partition.dependency().dependencies,
                                          partition.latency_ledger(), solution, run.spans(),
                                          run.now(), false);
}

TEST(InitialSchedule, TheSecondRunGivesTheSolutionAndThePartitionKeepsItsOwn) {
  const TinyChain chain;
  SchedulerRig rig(chain.code.get(), TinyChainArch(), "{initial_schedule: true}");
  Partition partition = rig.WorkingPartition();
  const Solution solution = rig->InitialSchedule(partition, true);
  // The loads no longer count as done at 0: the convolution waits for the
  // weights as in a plain first schedule of this chain.
  const ListScheduler& run = partition.list_scheduler();
  EXPECT_EQ(run.now(), 528);
  EXPECT_EQ(run.spans().at(chain.c), Span(129, 382));
  EXPECT_EQ(solution.load_store_order, (std::vector<InstrId>{chain.t, chain.w, chain.s}));
  // The compute order still names the whole super group as one entry, which is why
  // FlatReplayFaults flattens the solution before it replays it.
  EXPECT_EQ(solution.compute_order, std::vector<AnyId>{SuperGroupId{1}});
  // The solution is only returned. A caller that wants to go on from it has to store it in the
  // partition itself.
  EXPECT_TRUE(partition.solution().compute_order.empty());
  // This comes last because it replays the partition: the end time and the span checked above
  // would otherwise be those of the replay.
  EXPECT_TRUE(FlatReplayFaults(*rig, partition, solution).empty());
}

TEST(InitialSchedule, GeneratedCodesGetSoundSolutionsEqualOnEveryRun) {
  vyn::Arch arch = vyn::testing_arch::SmallArch({4, 0, 2, 1, 2, 2});
  for (const uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const SolutionBuilder b = compile::testing::GenerateCode(arch, 120, seed);
    std::vector<Solution> solutions;
    for (int run = 0; run < 2; ++run) {
      // Each run gets a rig of its own, so the second starts from the same fresh random source and
      // tables as the first. With a shared rig the draws of the first run could change the second.
      SchedulerRig rig(b.code, arch, "{initial_schedule: true}");
      Partition partition = rig.WorkingPartition();
      solutions.push_back(rig->InitialSchedule(partition, true));
      const auto faults = FlatReplayFaults(*rig, partition, solutions.back());
      // The message is only built when the expectation fails, so front() is not reached on an
      // empty list.
      EXPECT_TRUE(faults.empty()) << faults.front();
    }
    EXPECT_EQ(solutions[0].compute_order, solutions[1].compute_order);
    EXPECT_EQ(solutions[0].load_store_order, solutions[1].load_store_order);
    EXPECT_EQ(solutions[0].super_conv_unit_of, solutions[1].super_conv_unit_of);
    EXPECT_EQ(solutions[0].bank_of, solutions[1].bank_of);
  }
}

// With chains of 4, unit 3 is the fourth place and unit 1 the second. 8 convolutions on unit 3 can
// fill all four places, while 6 there share only the divisor 2 with 4. On unit 2, the third place,
// 8 and 3 share nothing but 1, so nothing spreads.
TEST(WideSpreadCount, ThePlaceInTheChainCutToACommonDivisorEndingOnTheUnit) {
  // A chain of 4, four convolution units per act unit.
  vyn::Arch arch = vyn::testing_arch::SmallArch({4, 0, 1, 1, 1, 1});
  arch.reduction_chain_length = 4;
  SchedulerConfig wide(nullptr);
  wide.ParseYaml(YAML::Load("wide_input_mode: true"));
  SchedulerConfig plain(nullptr);
  plain.ParseYaml(YAML::Load("{}"));
  struct Case {
    int32_t convs, unit, want;
  };
  const Case kCases[] = {{8, 3, 4}, {8, 1, 2}, {8, 2, 1}, {6, 3, 2}, {3, 2, 3},
                         {8, 0, 1}, {1, 3, 1}, {5, 3, 4}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.convs << " on " << c.unit);
    EXPECT_EQ(WideSpreadCount(c.convs, c.unit, arch, wide), c.want);
    // Without a wide mode a super convolution stays on its one unit, whatever its size and place.
    EXPECT_EQ(WideSpreadCount(c.convs, c.unit, arch, plain), 1);
  }
  // No convolutions give 0 rather than 1, even outside the wide modes.
  EXPECT_EQ(WideSpreadCount(0, 3, arch, plain), 0);
}

// One super convolution of four accumulating 3x3 convolutions, each with a
// tile and weights of its own, closed by an act whose tile is stored.
SolutionBuilder FourConvChain() {
  // A 10x10 tile under a 3x3 kernel gives the 8x8 result that is convolved, activated and stored
  // here, since 10 - 3 + 1 = 8.
  SolutionBuilder b(4, 2);
  // The empty buffer makes the first convolution start a new sum. Each later one reads the
  // destination of the one before, which ties the four into one super convolution.
  buffer::Buffer<buffer::ACC> acc{};
  for (uint32_t k = 0; k < 4; ++k) {
    const buffer::Buffer<buffer::DATA> tile = compile::testing::D(0, k + 1);
    const buffer::Buffer<buffer::WEIGHT> weights = compile::testing::W(0, k + 1);
    b.LoadTile(tile, 10, 10, 0);
    b.LoadWeight(weights, 72, 0);
    const buffer::Buffer<buffer::ACC> dest = compile::testing::A(0, k + 1);
    b.Conv(dest, tile, weights, 0, 8, 3, acc);
    acc = dest;
  }
  b.Act(compile::testing::D(0, 9), acc, 8, 0);
  b.Store(compile::testing::D(0, 9), 8, 8, 0);
  return b;
}

// A partition in a wide mode that holds the flattened first solution, ready for SpreadSuperConvs.
// The rig is declared before the partition because members are built in that order and the
// partition is made from the rig's scheduler.
struct SpreadRig {
  explicit SpreadRig(const SolutionBuilder& b)
      : rig(b.code, vyn::testing_arch::SmallArch({4, 0, 1, 1, 1, 1}), "{wide_input_mode: true}"),
        partition(rig.WorkingPartition()) {
    Solution first = rig->InitialSolution();
    first.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
    partition.solution() = rig->FlattenSolution(first);
  }
  // Takes a copy, so the partition's own solution can be passed without the replay working on the
  // object it came from. Evaluate rates the replay just made, so the two calls belong in this
  // order.
  int64_t Makespan(Solution solution) {
    partition.Schedule(solution, false);
    return partition.Evaluate();
  }
  // Reads the unit of each single convolution, because super_conv_unit_of has just one unit for
  // the whole super convolution. Every id passed needs an entry. The set drops repeats, so four
  // units for four convolutions mean that no two share one.
  std::set<int32_t> ConvUnits(const Solution& solution, const std::vector<InstrId>& convs) const {
    std::set<int32_t> units;
    for (const InstrId conv : convs) units.insert(solution.non_conv_unit_of.find(conv)->second.id);
    return units;
  }

  SchedulerRig rig;
  Partition partition;
};

TEST(SpreadSuperConvs, ASuperConvolutionEndingTheChainSpreadsOverIt) {
  const SolutionBuilder b = FourConvChain();
  SpreadRig s(b);
  const std::vector<InstrId> convs = s.rig->super_convs().at(1).convs;
  ASSERT_EQ(convs.size(), 4u);
  // The expected spread of 4 depends on this start: unit 3 is the last of the four units, leaving
  // a place for each convolution on units 0 to 3.
  ASSERT_EQ(s.partition.solution().super_conv_unit_of.at(1).id, 3);
  // Measured before spreading, as the bar the spread solution must not exceed.
  const int64_t alone = s.Makespan(s.partition.solution());

  const Solution spread = s.rig->SpreadSuperConvs(s.partition);
  EXPECT_EQ(spread.spread_super_convs, (std::map<SuperConvId, int32_t>{{1, 4}}));
  EXPECT_EQ(s.ConvUnits(spread, convs), (std::set<int32_t>{0, 1, 2, 3}));
  EXPECT_NO_THROW(spread.CheckInterconnectGroups(1));
  EXPECT_LE(s.Makespan(spread), alone);
}

TEST(SpreadSuperConvs, OneOnAnEvenUnitMovesToAnIdleOddUnitAndSpreadsThere) {
  const SolutionBuilder b = FourConvChain();
  SpreadRig s(b);
  // Unit 0 is the first place of its chain, where the spread count is 1, so the super convolution
  // has to move before it can spread.
  MoveSuperConv(s.partition, s.partition.solution(), 1, Unit{Module::CONVOLUTION, 0}, 1, false);
  const int64_t alone = s.Makespan(s.partition.solution());

  const Solution spread = s.rig->SpreadSuperConvs(s.partition);
  const int32_t unit = spread.super_conv_unit_of.at(1).id;
  // Either odd unit will do: four convolutions spread over 2 units when they end on unit 1 and
  // over 4 on unit 3. Hence the check below asks for at least 2 and not for an exact count.
  EXPECT_EQ(unit % 2, 1) << unit;
  ASSERT_TRUE(spread.spread_super_convs.contains(1));
  EXPECT_GE(spread.spread_super_convs.at(1), 2);
  EXPECT_NO_THROW(spread.CheckInterconnectGroups(1));
  EXPECT_LE(s.Makespan(spread), alone);
}

TEST(SpreadSuperConvs, GeneratedCodesEndOnSoundSpreads) {
  vyn::Arch arch = vyn::testing_arch::SmallArch({8, 0, 2, 1, 2, 2});
  for (const char* options : {"{wide_input_mode: true}", "{wide_kernel_mode: true}",
                              "{wide_input_mode: true, initial_schedule: true}"}) {
    for (const uint64_t seed : {4u, 5u}) {
      SCOPED_TRACE(::testing::Message() << options << " seed " << seed);
      const SolutionBuilder b = compile::testing::GenerateCode(arch, 150, seed);
      SchedulerRig rig(b.code, arch, options);
      Partition partition = rig.WorkingPartition();
      // Both ways of getting a first solution give an unflattened one, so both pass through the
      // same new id generator and flattening before spreading.
      Solution first = rig->config().initial_schedule ? rig->InitialSchedule(partition, true)
                                                      : rig->InitialSolution();
      first.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
      partition.solution() = rig->FlattenSolution(first);
      Solution spread;
      try {
        spread = rig->SpreadSuperConvs(partition);
      } catch (const std::logic_error& e) {
        ADD_FAILURE() << "spreading: " << e.what();
        // Without a spread there is nothing to replay. Going on with the next seed still reports
        // its faults in the same run.
        continue;
      }
      // Banks for the groups come later; until then ports are left out.
      partition.Schedule(spread, true);
      const ListScheduler& run = partition.list_scheduler();
      const auto faults = compile::testing::ScheduleFaults(
          partition.code(), partition.dependency().dependencies, partition.latency_ledger(), spread,
          run.spans(), run.now(), false);
      EXPECT_TRUE(faults.empty()) << faults.front();
    }
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

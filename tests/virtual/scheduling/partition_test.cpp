/*
 * Follows a `Partition` from construction to its results. Building one takes over the state of a
 * random source and works out which instructions must precede which. `Schedule` then works on a
 * `Solution`, and only after that may times be asked for. Most tests read a freshly built
 * partition, and one carries it through a move, `Schedule` and `Evaluate`. The code under test is
 * either the tiny chain or a hand-built one from `SolutionBuilder`, with `PartitionRig` supplying
 * the rest.
 */
#include "virtual/scheduling/partition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/refusal.h"
#include "virtual/scheduling/partition_rig.h"
#include "virtual/scheduling/solution_builder.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using ruvo::testing::RefusalOf;
using testing::A;
using testing::D;
using testing::SolutionBuilder;
using testing::TinyChain;
using testing::TinyChainArch;
using testing::W;
using IdSet = std::set<InstrId>;

std::vector<int32_t> Draws(Random& random) {
  std::vector<int32_t> draws;
  for (int i = 0; i < 4; ++i) draws.push_back(random.NextInt(1000));
  return draws;
}

TEST(Partition, PartitionsBuiltFromOneStateDrawOneSequence) {
  const TinyChain chain;
  const vyn::Arch arch = TinyChainArch();
  const SchedulerConfig config(nullptr);
  IdGen<BufInstance> instances;
  Random source(arch);
  // Moves the source off its starting state, so a partition that began with a fresh generator
  // instead of this state would draw other numbers.
  source.NextInt(7);
  const auto make = [&] {
    return Partition(chain.code.get(), "piece", arch, config, instances, chain.super_convs,
                     chain.groups, chain.comp_traits, source);
  };
  Partition first = make();
  Partition second = make();
  // The first partition has drawn four numbers before the second draws any, so equal results show
  // that the two share no generator.
  const std::vector<int32_t> drawn = Draws(first.random());
  EXPECT_EQ(Draws(second.random()), drawn);
  // Drawing from a partition leaves its source where it was.
  EXPECT_EQ(Draws(source), drawn);
}

TEST(Partition, PrecedenceLooksThroughMergesAndCoversWholeSuperConvolutions) {
  const vyn::Arch arch = TinyChainArch();
  SolutionBuilder b(arch.data_mem_banks, arch.weight_mem_banks);
  const InstrId t1 = b.LoadTile(D(0, 1), 2, 2, 0);
  const InstrId t2 = b.LoadTile(D(0, 2), 2, 2, 0);
  const InstrId merge = b.Merge(D(0, 3), {D(0, 1), D(0, 2)});
  const InstrId w = b.LoadWeight(W(0, 1), 4, 0);
  // The three convolutions form one accumulation: each later one takes the accumulator of the one
  // before as its last argument, and the act reads only the final one, A(0, 3).
  const InstrId c1 = b.Conv(A(0, 1), D(0, 3), W(0, 1), 0, 2, 1);
  const InstrId c2 = b.Conv(A(0, 2), D(0, 3), W(0, 1), 0, 2, 1, A(0, 1));
  const InstrId c3 = b.Conv(A(0, 3), D(0, 3), W(0, 1), 0, 2, 1, A(0, 2));
  const InstrId act = b.Act(D(0, 4), A(0, 3), 2, 0);
  const InstrId store = b.Store(D(0, 4), 2, 2, 0);
  PartitionRig rig(b, arch);
  const auto& precedence = rig.partition.precedence();
  // A merge has no entry of its own. Whoever reads its output D(0, 3) waits for the two tile loads
  // that feed it instead.
  EXPECT_EQ(precedence.count(merge), 0u);
  EXPECT_EQ(precedence.find(c1)->second, (IdSet{t1, t2, w}));
  // Accumulation orders nothing; the act waits for every convolution.
  EXPECT_EQ(precedence.find(c2)->second, (IdSet{t1, t2, w}));
  EXPECT_EQ(precedence.find(act)->second, (IdSet{c1, c2, c3}));
  EXPECT_EQ(precedence.find(store)->second, IdSet{act});
  // A load waits for nothing but still has an entry, unlike the merge.
  EXPECT_TRUE(precedence.find(t1)->second.empty());
}

TEST(Partition, DepthwiseConvolutionsUseTheConvolutionUnitsWhenThereAreNoOthers) {
  const TinyChain chain;
  struct Case {
    int32_t depthwise_units;
    Module type;
    std::vector<Unit> want;
  };
  // Without depthwise units the depthwise convolutions fall back on both convolution units. A
  // single depthwise unit ends the fallback, and plain convolutions keep their own units either
  // way.
  const Case kCases[] = {
      {0, Module::DW_CONVOLUTION, {{Module::CONVOLUTION, 0}, {Module::CONVOLUTION, 1}}},
      {1, Module::DW_CONVOLUTION, {{Module::DW_CONVOLUTION, 0}}},
      {1, Module::CONVOLUTION, {{Module::CONVOLUTION, 0}, {Module::CONVOLUTION, 1}}},
  };
  for (const Case& c : kCases) {
    vyn::Arch arch = TinyChainArch();
    arch.convolution_unit_count = 2;
    arch.depthwise_conv_unit_count = c.depthwise_units;
    PartitionRig rig(chain, arch);
    EXPECT_EQ(rig.partition.AssignableToUnits(c.type), c.want);
  }
}

TEST(Partition, ResultsBeforeAnyScheduleAreRefusedAndAMovedPartitionStillSchedules) {
  const TinyChain chain;
  PartitionRig rig(chain, TinyChainArch());
  // The message starts with the partition's name, here "piece".
  EXPECT_EQ(RefusalOf<std::logic_error>([&] { rig.partition.EstimatedTime(); }),
            "piece: partition has not been scheduled yet");
  Partition moved = std::move(rig.partition);
  Solution solution = chain.FlattenedSolution();
  moved.Schedule(solution, false);
  EXPECT_EQ(moved.Evaluate(), 528);
  // The replay's records land in the solution.
  EXPECT_EQ(solution.waiting_instructions.spans_.at(chain.c), Span(129, 382));
  // The release is the first cycle of the span. Both ends of a span count, so the convolution runs
  // 382 - 129 + 1 = 254 cycles.
  EXPECT_EQ(solution.waiting_instructions.released_at_.find(chain.c)->second, 129);
  EXPECT_TRUE(solution.conflicting_buffers.conflicts.empty());
}

TEST(Partition, AssignableUnitsOfAnotherKindAreInternalErrors) {
  const TinyChain chain;
  PartitionRig rig(chain, TinyChainArch());
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] { rig.partition.AssignableToUnits(Module::ACT); }),
      ::testing::HasSubstr(
          "Check failed: type == Module::CONVOLUTION || type == Module::DW_CONVOLUTION"));
}

}  // namespace
}  // namespace ruvo::compile::schedule

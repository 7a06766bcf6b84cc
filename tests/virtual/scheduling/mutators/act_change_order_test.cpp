/*
 * Checks a mutator that moves an act standing outside the super convolutions to an earlier place
 * in the compute order, behind what it depends on. Each test replays a solution, hands it to Init
 * and asks Next for a candidate. The random draws are checked too, since they decide what later
 * mutators on the same source will see.
 */
#include "virtual/scheduling/mutators/act_change_order.h"

#include <gtest/gtest.h>

#include <vector>

#include "virtual/scheduling/mutators/partition_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using testing::OutputsUsed;
using testing::PartitionFixture;

// Super convolutions 1 and 2 of one convolution each; an upsampling U reads
// the act of super convolution 1 (D2.1).
struct Upsampled : PartitionFixture {
  Upsampled() {
    AddSuperConv(1, 0);
    AddSuperConv(1, 1);
    instructions::Upsampling up;
    up.dest = compile::testing::D(3, 1);
    up.in_buf = compile::testing::D(2, 1);
    up.oH = 2;
    up.oW = 2;
    u = NextId();
    code.Add(up, u);
    solution.non_conv_unit_of[u] = Unit{Module::ACT, 0};
    Bank(up.dest, Memory::DATA_M, arch.data_mem_banks);
  }
  InstrId C(SuperConvId sc) const { return super_convs.at(sc).convs[0]; }
  InstrId R(SuperConvId sc) const { return super_convs.at(sc).acts[0]; }

  // The candidate of one try from the order given, after a replay.
  std::optional<Solution> Propose(std::vector<AnyId> order) {
    solution.compute_order = std::move(order);
    Partition& partition = Build();
    partition.Schedule(partition.solution(), false);
    ActChangeOrder mutator(partition);
    // Copied before Init, so that draws made in Init or in either call of Next are counted. A
    // second Next must give nothing: one Init yields at most one candidate.
    Random before = partition.random();
    mutator.Init(partition.solution());
    auto candidate = mutator.Next();
    EXPECT_FALSE(mutator.Next().has_value());
    draws = 0;
    // Steps the copy forward until its engine equals the partition's; the number of steps is the
    // number of outputs used. It ends only because the partition's engine started from this same
    // state.
    for (Random fresh = before; !(fresh.engine() == partition.random().engine()); fresh.engine()()) {
      ++draws;
    }
    return candidate;
  }
  InstrId u;
  int draws = 0;
};

TEST(ActChangeOrder, MovesTheActRightAfterItsDependencyBeforeAnyRun) {
  Upsampled f;
  const auto candidate = f.Propose({f.C(1), f.R(1), f.C(2), f.R(2), f.u});
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->compute_order,
            (std::vector<AnyId>{f.C(1), f.R(1), f.u, f.C(2), f.R(2)}));
  EXPECT_EQ(f.draws, 2);  // the act, then the place
  EXPECT_EQ(ActChangeOrder(*f.partition).Name(), "ActChangeOrder");
}

TEST(ActChangeOrder, TheCandidateOutlivesTheSolutionGivenToInit) {
  Upsampled f;
  f.solution.compute_order = {f.C(1), f.R(1), f.C(2), f.R(2), f.u};
  Partition& partition = f.Build();
  partition.Schedule(partition.solution(), false);
  ActChangeOrder mutator(partition);
  {
    // The solution is destroyed before Next runs, so the mutator must keep whatever it needs from
    // it rather than a reference.
    const Solution gone = partition.solution();
    mutator.Init(gone);
  }
  const auto candidate = mutator.Next();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->compute_order,
            (std::vector<AnyId>{f.C(1), f.R(1), f.u, f.C(2), f.R(2)}));
}

TEST(ActChangeOrder, NothingWithoutAnEarlierPlace) {
  struct Case {
    const char* name;
    int order;
    int draws;
  };
  const Case cases[] = {
      {"dependency directly before", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Upsampled f;
    // The ids come from the fixture, so the orders are built inside the loop and a case names its
    // order by index. Here R(1) is directly before the upsampling that reads it: the act is drawn,
    // but no place is.
    const std::vector<AnyId> orders[] = {
        {f.C(2), f.R(2), f.C(1), f.R(1), f.u},
    };
    EXPECT_FALSE(f.Propose(orders[c.order]).has_value());
    EXPECT_EQ(f.draws, c.draws);
  }
}

TEST(ActChangeOrder, NothingWithoutSuchActsAndNoDraw) {
  PartitionFixture f;
  f.AddSuperConv(2, 0);
  Partition& partition = f.Build();
  partition.Schedule(partition.solution(), false);
  ActChangeOrder mutator(partition);
  Random before = partition.random();
  mutator.Init(partition.solution());
  EXPECT_FALSE(mutator.Next().has_value());
  EXPECT_TRUE(before.engine() == partition.random().engine());
}

}  // namespace
}  // namespace ruvo::compile::schedule

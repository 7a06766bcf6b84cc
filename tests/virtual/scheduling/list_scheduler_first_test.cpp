/*
 * Checks the first schedule, which a ListScheduler builds from a priority order alone, and the
 * units, orders and banks it writes into the resulting Solution. The scheduler comes from a
 * Partition, while the random source, the buffer ledger and a function from an instruction to a
 * list of instructions are lent by an Owner for the call. With preplaced loads the loads take no
 * time and the rest starts at cycle 0; otherwise they are scheduled like other instructions. The
 * result can be fed back through Partition::Schedule, which must reach the same makespan.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/scheduler_config.h"
#include "support/refusal.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution_builder.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using ruvo::testing::RefusalOf;
using testing::D;
using testing::Id;
using testing::TinyChain;
using testing::TinyChainArch;
namespace ins = instructions;

// What the scheduler object lends the first schedule.
struct Owner {
  Owner(const vyn::Arch& arch, const ins::CodeEmitter<ins::VirtualInstruction>& code)
      : random(arch) {
    ledger.Populate(code);
  }
  ListScheduler::SchedulerServices Services() {
    // This function returns just the instruction it is given, so no test here depends on a larger
    // list. The random source and the ledger belong to the Owner, which therefore has to outlive
    // the call.
    return {random, ledger, [](InstrId id, bool) { return std::vector<InstrId>{id}; }};
  }
  Random random;
  BufferLedger ledger;
};

struct FirstSchedule {
  explicit FirstSchedule(const TinyChain& chain, vyn::Arch arch_in = TinyChainArch())
      : arch(arch_in),
        config(nullptr),
        partition(chain.code.get(), "piece", arch, config, instances, chain.super_convs,
                  chain.groups, chain.comp_traits, Random(arch)),
        owner(arch, chain.code.get()) {}

  // Members are initialised in this order, and the partition is constructed from the three before
  // it, so they must stay ahead of it.
  vyn::Arch arch;
  SchedulerConfig config;
  IdGen<BufInstance> instances;
  Partition partition;
  Owner owner;
};

TEST(InitialSchedule, PreplacedLoadsThenScheduledLoadsThenTheReplay) {
  const TinyChain chain;
  FirstSchedule first(chain);
  auto run = first.partition.NewListScheduler();
  const std::vector<InstrId> topological = chain.Priority();

  const Solution preplaced =
      run->InitialSchedule(chain.Priority(), topological, true, true, first.owner.Services());
  // Without the 129 cycles of waiting for weights the chain takes 254 + 46 + 62 + 5 + 32 = 399.
  EXPECT_EQ(run->now(), 399);
  EXPECT_EQ(run->spans().at(chain.c), Span(0, 253));
  EXPECT_FALSE(run->spans().contains(chain.t));
  EXPECT_EQ(preplaced.load_store_order, std::vector<InstrId>{chain.s});

  // The same scheduler runs again, so nothing of the preplaced run may remain in the second
  // result.
  const Solution solution =
      run->InitialSchedule(chain.Priority(), topological, false, true, first.owner.Services());
  EXPECT_EQ(run->now(), 528);
  EXPECT_EQ(run->spans().at(chain.w), Span(0, 127));
  EXPECT_EQ(run->spans().at(chain.c), Span(129, 382));
  EXPECT_EQ(run->spans().at(chain.s), Span(496, 527));
  // Loads and stores share one order, in which the tile load comes before the longer weight load,
  // as in the priority.
  EXPECT_EQ(solution.load_store_order, (std::vector<InstrId>{chain.t, chain.w, chain.s}));
  EXPECT_EQ(solution.compute_order, std::vector<AnyId>{SuperGroupId{1}});
  EXPECT_EQ(solution.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 0}));
  EXPECT_EQ(solution.super_conv_order.at(1), std::vector<InstrId>{chain.c});
  EXPECT_EQ(solution.non_conv_unit_of.find(chain.t)->second, (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(solution.non_conv_unit_of.find(chain.s)->second, (Unit{Module::STORE_TILE, 0}));
  // A convolution's unit is recorded through its super convolution, so it must not appear in this
  // table too.
  EXPECT_FALSE(solution.non_conv_unit_of.find(chain.c) != solution.non_conv_unit_of.end());
  EXPECT_EQ(solution.instances_of.size(), 4u);
  EXPECT_EQ(solution.bank_of.size(), 3u);  // the accumulator has no bank

  Solution replayed = solution;
  first.partition.Schedule(replayed, false);
  EXPECT_EQ(first.partition.Evaluate(), 528);
}

TEST(InitialSchedule, PreplacedLoadsSpreadOverTheLoadUnitsByCount) {
  TinyChain chain;
  const InstrId t2 = Id(0, 6), t3 = Id(0, 7);
  // The loads are added before the partition is built, because it takes its code from the chain at
  // construction.
  chain.code.Add(testing::LoadTileInto(D(0, 5)), t2).Add(testing::LoadTileInto(D(0, 6)), t3);
  vyn::Arch arch = TinyChainArch();
  arch.tile_load_unit_count = 2;
  FirstSchedule first(chain, arch);
  auto run = first.partition.NewListScheduler();
  const std::vector<InstrId> priority = {t2, chain.t, chain.w, t3, chain.c, chain.r, chain.s};
  const Solution solution =
      run->InitialSchedule(priority, priority, true, true, first.owner.Services());
  // Each tile load goes to the unit with the fewest so far. The first takes unit 0 and the second
  // unit 1; the third meets a tie at one each and takes unit 0 again. The weight load between them
  // has a module of its own and does not count.
  EXPECT_EQ(solution.non_conv_unit_of.find(t2)->second, (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(solution.non_conv_unit_of.find(chain.t)->second, (Unit{Module::LOAD_TILE, 1}));
  EXPECT_EQ(solution.non_conv_unit_of.find(t3)->second, (Unit{Module::LOAD_TILE, 0}));
  // Preplaced loads hold nothing back, so the convolution is released at the very start.
  EXPECT_EQ(run->released_at().find(chain.c)->second, 0);
}

// Super convolutions of one 2x2 1x1 convolution (34 cycles) and a 2x2 act
// each, sharing a tile and weights; units given to the builder are ignored.
struct SmallGroups {
  SmallGroups(const vyn::Arch& arch, int count)
      : b(arch.data_mem_banks, arch.weight_mem_banks), config(nullptr), arch(arch) {
    b.LoadTile(D(0, 1), 2, 2, 0);
    b.LoadWeight(testing::W(0, 1), 4, 0);
    for (uint32_t i = 1; i <= static_cast<uint32_t>(count); ++i) {
      convs.push_back(b.Conv(testing::A(0, i), D(0, 1), testing::W(0, 1), 0, 2, 1));
      acts.push_back(b.Act(D(0, 1 + i), testing::A(0, i), 2, 0));
    }
    for (const InstrId id : b.code) priority.push_back(id);
  }
  // Partition, owner and scheduler live only for this call, so the act spans are copied out before
  // they go.
  Solution Run(bool preplace) {
    Partition partition(b.code, "piece", arch, config, instances, b.super_convs, b.groups,
                        b.comp_traits, Random(arch));
    Owner owner(arch, b.code);
    auto run = partition.NewListScheduler();
    Solution solution = run->InitialSchedule(priority, priority, preplace, true, owner.Services());
    act_spans.clear();
    for (const InstrId act : acts) act_spans.push_back(run->spans().at(act));
    return solution;
  }
  testing::SolutionBuilder b;
  SchedulerConfig config;
  vyn::Arch arch;
  IdGen<BufInstance> instances;
  std::vector<InstrId> convs, acts, priority;
  std::vector<Span> act_spans;
};

TEST(InitialSchedule, OddConvolutionUnitsComeFirstAndActsFollowTheirConvolutionUnit) {
  vyn::Arch arch = TinyChainArch();
  arch.convolution_unit_count = 8;
  arch.act_unit_count = 2;
  SmallGroups groups(arch, 8);
  const Solution solution = groups.Run(true);
  // Equal at cycle 0: unit 7 first (higher index), the even units 1000 later.
  const std::vector<int32_t> want = {7, 5, 3, 1, 6, 4, 2, 0};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Unit unit = solution.super_conv_unit_of.at(i + 1);
    EXPECT_EQ(unit, (Unit{Module::CONVOLUTION, want[i]}));
  }
  // Four convolution units per act unit: units 4-7 feed act unit 1, so the
  // first act runs on unit 1 as soon as its convolution delivers.
  EXPECT_EQ(groups.act_spans[0], Span(80, 129));
  EXPECT_EQ(solution.compute_order.size(), 8u);
}

TEST(InitialSchedule, ADependencyCycleFailsToProgress) {
  const TinyChain chain;
  FirstSchedule first(chain);
  const Partition& p = first.partition;
  InstructionDependency::Sets dependencies = p.dependency().dependencies;
  InstructionDependency::Sets dependants = p.dependency().dependants;
  // The act already waits for the convolution; this edge makes the convolution wait for the act as
  // well. Both directions are changed so that the two tables still mirror each other.
  dependencies[chain.c].insert(chain.r);
  dependants[chain.r].insert(chain.c);
  // Built directly, since the partition would supply its own dependency tables without the cycle.
  // The changed copies are declared first and so outlive the scheduler.
  ListScheduler run(first.arch, first.config, p.code(), p.name(), p.super_conv(),
                    p.super_conv_groups(), p.comp_traits(), dependencies, dependants,
                    p.buffer_ledger(), p.latency_ledger());
  // The loads can still run, but then neither the convolution nor the act ever becomes ready, and
  // the scheduler has to throw instead of looping.
  EXPECT_EQ(RefusalOf<std::logic_error>([&] {
              run.InitialSchedule(chain.Priority(), chain.Priority(), false, true,
                                  first.owner.Services());
            }),
            "piece: initial scheduling failed to progress");
}

}  // namespace
}  // namespace ruvo::compile::schedule

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "scheduler_config.h"
#include "support/refusal.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/list_scheduler.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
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
  Owner(const vyn::Arch& arch, const testing::CodeBuilder& code) : random(arch) {
    ledger.Populate(code.get());
  }
  ListScheduler::SchedulerServices Services() {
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
        owner(arch, chain.code) {}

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
  EXPECT_EQ(run->now(), 399);
  EXPECT_EQ(run->spans().at(chain.c), Span(0, 253));
  EXPECT_FALSE(run->spans().contains(chain.t));
  EXPECT_EQ(preplaced.load_store_order, std::vector<InstrId>{chain.s});

  const Solution solution =
      run->InitialSchedule(chain.Priority(), topological, false, true, first.owner.Services());
  EXPECT_EQ(run->now(), 528);
  EXPECT_EQ(run->spans().at(chain.w), Span(0, 127));
  EXPECT_EQ(run->spans().at(chain.c), Span(129, 382));
  EXPECT_EQ(run->spans().at(chain.s), Span(496, 527));
  EXPECT_EQ(solution.load_store_order, (std::vector<InstrId>{chain.t, chain.w, chain.s}));
  EXPECT_EQ(solution.compute_order, std::vector<AnyId>{SuperGroupId{1}});
  EXPECT_EQ(solution.super_conv_unit_of.at(1), (Unit{Module::CONVOLUTION, 0}));
  EXPECT_EQ(solution.super_conv_order.at(1), std::vector<InstrId>{chain.c});
  EXPECT_EQ(solution.non_conv_unit_of.find(chain.t)->second, (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(solution.non_conv_unit_of.find(chain.s)->second, (Unit{Module::STORE_TILE, 0}));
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
  chain.code.Add(testing::LoadTileInto(D(0, 5)), t2).Add(testing::LoadTileInto(D(0, 6)), t3);
  vyn::Arch arch = TinyChainArch();
  arch.tile_load_unit_count = 2;
  FirstSchedule first(chain, arch);
  auto run = first.partition.NewListScheduler();
  const std::vector<InstrId> priority = {t2, chain.t, chain.w, t3, chain.c, chain.r, chain.s};
  const Solution solution =
      run->InitialSchedule(priority, priority, true, true, first.owner.Services());
  EXPECT_EQ(solution.non_conv_unit_of.find(t2)->second, (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(solution.non_conv_unit_of.find(chain.t)->second, (Unit{Module::LOAD_TILE, 1}));
  EXPECT_EQ(solution.non_conv_unit_of.find(t3)->second, (Unit{Module::LOAD_TILE, 0}));
  EXPECT_EQ(run->released_at().find(chain.c)->second, 0);
}

TEST(InitialSchedule, ADependencyCycleFailsToProgress) {
  const TinyChain chain;
  FirstSchedule first(chain);
  const Partition& p = first.partition;
  InstructionDependency::Sets dependencies = p.dependency().dependencies;
  InstructionDependency::Sets dependants = p.dependency().dependants;
  dependencies[chain.c].insert(chain.r);
  dependants[chain.r].insert(chain.c);
  ListScheduler run(first.arch, first.config, p.code(), p.name(), p.super_conv(),
                    p.super_conv_groups(), p.comp_traits(), dependencies, dependants,
                    p.buffer_ledger(), p.latency_ledger());
  EXPECT_EQ(RefusalOf<std::logic_error>([&] {
              run.InitialSchedule(chain.Priority(), chain.Priority(), false, true,
                                  first.owner.Services());
            }),
            "piece: initial scheduling failed to progress");
}

}  // namespace
}  // namespace ruvo::compile::schedule

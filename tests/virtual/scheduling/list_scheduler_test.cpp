/*
 * Replays solutions of a small chain, two loads (T, W), a convolution C, an act R and a store S,
 * and pins the cycles each one occupies. A PartitionRig joins the chain with an arch; its
 * partition replays a solution and holds the run, from which spans, port bookings and the total
 * time are read. Some tests instead take a run from NewListScheduler and drive it directly. The
 * later tests feed in solutions that cannot be replayed and check how the replay refuses them.
 */
#include "virtual/scheduling/list_scheduler.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/scheduler_config.h"
#include "support/refusal.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/partition_rig.h"
#include "virtual/scheduling/schedule_checker.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using ruvo::testing::RefusalOf;
using testing::A;
using testing::D;
using testing::Id;
using testing::TinyChain;
using testing::TinyChainArch;
using testing::W;
namespace ins = instructions;

// The four cases agree on the total and on the spans from C onwards. The spans of the loads are
// not compared here because they do depend on the ports: T starts at 97 with two ports and at 96
// with ports ignored.
TEST(ListSchedulerReplay, TinyChainReplaysWithAndWithoutPorts) {
  struct Case {
    const char* name;
    vyn::Arch::MemoryPorting porting;
    bool ignore_ports;
    const char* options;
    bool act_overlap;
  };
  const Case kCases[] = {
      {"ports modelled", vyn::Arch::TrueDual, false, "{}", false},
      {"one port", vyn::Arch::OnePort, false, "{}", false},
      {"ports ignored", vyn::Arch::TrueDual, true, "{}", false},
      {"act set-up overlap", vyn::Arch::TrueDual, false, "{prefer_act_setup_overlap: true}", true},
  };
  const TinyChain chain;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PartitionRig rig(chain, TinyChainArch(c.porting), c.options);
    EXPECT_TRUE(rig.Replay(chain.FlattenedSolution(), c.ignore_ports, c.act_overlap).empty());
    // Spans include both ends, so the total is one past the last busy cycle: S runs through 527,
    // which gives 528.
    EXPECT_EQ(rig.partition.Evaluate(), 528);
    EXPECT_EQ(rig.partition.EstimatedTime(), 528);
    EXPECT_EQ(rig.SpanOf(chain.c), Span(129, 382));
    EXPECT_EQ(rig.SpanOf(chain.r), Span(429, 490));
    EXPECT_EQ(rig.SpanOf(chain.s), Span(496, 527));
  }
}

// The hand-built solution stands for the scheduler's flattened first one.
TEST(ListSchedulerReplay, TheSchedulersFlattenedFirstSolutionReplaysAlike) {
  const TinyChain chain;
  testing::SchedulerRig scheduler(chain.code.get(), TinyChainArch());
  const Solution flattened = scheduler->FlattenSolution(scheduler->InitialSolution());
  const Solution hand_built = chain.FlattenedSolution();
  EXPECT_EQ(flattened.compute_order, hand_built.compute_order);
  for (const InstrId id : chain.Priority()) {
    EXPECT_EQ(flattened.non_conv_unit_of.find(id)->second,
              hand_built.non_conv_unit_of.find(id)->second);
  }
  EXPECT_EQ(flattened.instances_of, hand_built.instances_of);
  PartitionRig rig(chain, TinyChainArch());
  EXPECT_TRUE(rig.Replay(flattened, false).empty());
  EXPECT_EQ(rig.partition.Evaluate(), 528);
  EXPECT_EQ(rig.SpanOf(chain.w), Span(0, 127));
  EXPECT_EQ(rig.SpanOf(chain.c), Span(129, 382));
}

TEST(ListSchedulerReplay, LoadsKeepOrMoveTheirSlotsInTheLatePlacement) {
  const TinyChain chain;
  PartitionRig with_ports(chain, TinyChainArch());
  with_ports.Replay(chain.FlattenedSolution(), false);
  // W is needed right after it: it keeps its slot. T moves to the last slot
  // before C; its span then starts a data latency into the port booking.
  EXPECT_EQ(with_ports.SpanOf(chain.w), Span(0, 127));
  EXPECT_EQ(with_ports.SpanOf(chain.t), Span(97, 128));
  // Ports are keyed by bank, with one list of bookings for each port of the bank. T's booking, 96
  // to 128, begins one cycle before its span, 97 to 128, and C reads the tile on the same port
  // from the very next cycle, 129.
  const auto& tile_port = with_ports.partition.list_scheduler().ports().at({Memory::DATA_M, 0});
  ASSERT_EQ(tile_port.size(), 2u);
  EXPECT_EQ(tile_port[0], (std::vector<Span>{Span(96, 128), Span(129, 382)}));

  PartitionRig without_ports(chain, TinyChainArch());
  without_ports.Replay(chain.FlattenedSolution(), true);
  // Both latencies, ending just before the first consumer.
  EXPECT_EQ(without_ports.SpanOf(chain.t), Span(96, 128));
  // Both loads now end at 128, one cycle before C starts. T takes 33 cycles and W 129, each one
  // more than in its span with ports.
  EXPECT_EQ(without_ports.SpanOf(chain.w), Span(0, 128));
}

TEST(ListSchedulerReplay, LoadsFirstReplayCountsLoadsDoneAtZero) {
  const TinyChain chain;
  PartitionRig rig(chain, TinyChainArch());
  auto run = rig.partition.NewListScheduler();
  const Solution solution = chain.FlattenedSolution();
  // With the loads counted as done, C starts at 0 instead of 129 and what follows moves up by the
  // same 129 cycles: R from 429 to 300, S from 496 to 367 and the end from 528 to 399.
  run->Schedule(solution, true, false);
  EXPECT_EQ(run->now(), 399);
  EXPECT_EQ(run->spans().at(chain.c), Span(0, 253));
  EXPECT_EQ(run->spans().at(chain.r), Span(300, 361));
  EXPECT_EQ(run->spans().at(chain.s), Span(367, 398));
  EXPECT_FALSE(run->spans().contains(chain.t));
  EXPECT_FALSE(run->spans().contains(chain.w));
  // T has no span of its own here, yet it is needed at 0, where its reader C starts.
  EXPECT_EQ(run->need_time().find(chain.t)->second, 0);
  EXPECT_EQ(run->ready_time().find(chain.s)->second, 367);
  EXPECT_TRUE(testing::ScheduleFaults(rig.partition.code(),
                                      rig.partition.dependency().dependencies,
                                      rig.partition.latency_ledger(), solution, run->spans(),
                                      run->now(), false)
                  .empty());
}

TEST(ListSchedulerReplay, AResetRunStartsFromTheStateOfAFreshOne) {
  const TinyChain chain;
  PartitionRig rig(chain, TinyChainArch());
  const Solution solution = chain.FlattenedSolution();
  auto run = rig.partition.NewListScheduler();
  run->DoIt(solution, false);
  // This has to be a copy: a reference into the run would change along with the second DoIt, and
  // the comparison would prove nothing.
  const auto first = run->spans();
  run->DoIt(solution, false);
  EXPECT_EQ(run->spans(), first);
  EXPECT_EQ(run->now(), 528);
}

// A second super convolution whose residual act reads the first act's tile,
// queued on the act unit before that act.
TEST(ListSchedulerReplay, AnActQueuedBeforeTheActItReadsFailsToProgress) {
  TinyChain chain;
  const InstrId c2 = Id(0, 6), r2 = Id(0, 7);
  ins::Convolution conv = testing::ConvInto(A(0, 2), chain.tile);
  conv.weight_buf = chain.weights;
  conv.toh = 4;
  conv.tow = 4;
  ins::ActResidual residual;
  residual.dest = D(0, 3);
  residual.i0_buf = A(0, 2);
  residual.i1_buf = chain.out;
  residual.i0h = 4;
  residual.i0w = 4;
  chain.code.Add(conv, c2).Add(residual, r2);
  // The added pair needs entries in the super convolutions, the groups and the traits, and in the
  // solution a unit for each instruction and instances for both outputs. Only the act's tile gets
  // a bank; the accumulator A0.2 is given none.
  chain.super_convs[2] = SuperConv{2, Module::CONVOLUTION, {c2}, {r2}, 2};
  chain.groups[2] = SuperConvGroup{2, Module::CONVOLUTION, {2}};
  chain.comp_traits[c2] = CompTraits{2};
  chain.comp_traits[r2] = CompTraits{2};
  Solution solution = chain.FlattenedSolution();
  solution.non_conv_unit_of[c2] = Unit{Module::CONVOLUTION, 0};
  solution.non_conv_unit_of[r2] = Unit{Module::ACT, 0};
  // r2 stands ahead of R in the act unit's queue but reads the tile that R writes. r2 waits for
  // R's result and R waits for its turn behind r2, so neither can start.
  solution.compute_order = {chain.c, c2, r2, chain.r};
  solution.instances_of[A(0, 2)] = {0};
  solution.instances_of[D(0, 3)] = {0};
  solution.bank_of[BufInstance{D(0, 3), 0}] = {Memory::DATA_M, 2};

  PartitionRig rig(chain, TinyChainArch());
  EXPECT_EQ(RefusalOf<std::logic_error>([&] { rig.partition.Schedule(solution, false); }),
            "piece: scheduling failed to progress");
  // The failed run stays installed; the solution keeps its records.
  EXPECT_TRUE(rig.partition.has_list_scheduler());
  EXPECT_TRUE(solution.waiting_instructions.spans_.empty());

  // With R queued ahead of r2 the same code replays without faults, on the same partition that has
  // just failed.
  solution.compute_order = {chain.c, chain.r, c2, r2};
  EXPECT_TRUE(rig.Replay(solution, false).empty());
}

TEST(ListSchedulerReplay, SolutionsNamingWhatTheCodeLacksAreOutOfRange) {
  const TinyChain chain;
  PartitionRig rig(chain, TinyChainArch());
  struct Case {
    const char* name;
    void (*spoil)(Solution&, const TinyChain&);
  };
  const Case kCases[] = {
      {"no unit for an act",
       [](Solution& s, const TinyChain& c) { s.non_conv_unit_of.erase(c.r); }},
      {"a unit the arch lacks",
       [](Solution& s, const TinyChain& c) { s.non_conv_unit_of[c.r] = Unit{Module::ACT, 3}; }},
      {"a weight bank the arch lacks",
       [](Solution& s, const TinyChain& c) {
         s.bank_of[BufInstance{c.weights, 0}] = {Memory::WEIGHT_M, 7};
       }},
      {"a buffer without instances",
       [](Solution& s, const TinyChain& c) { s.instances_of.erase(c.out); }},
      {"a group the scheduler lacks",
       [](Solution& s, const TinyChain&) { s.compute_order = {SuperGroupId{9}}; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Solution solution = chain.FlattenedSolution();
    // A dense hash map needs a deleted key before its first erase, and that key must not belong to
    // an entry. The first case erases from this map.
    solution.non_conv_unit_of.set_deleted_key(InstrId{~uint64_t{0}});
    c.spoil(solution, chain);
    EXPECT_THROW(rig.partition.Schedule(solution, false), std::out_of_range);
  }
}

// A count that would go below zero is the replay's own fault, with or
// without ports: the convolution queued twice reads its tile and weights once
// more than they have readers.
TEST(ListSchedulerReplay, AConvolutionQueuedTwiceReadsPastItsBuffersCounts) {
  const TinyChain chain;
  PartitionRig rig(chain, TinyChainArch());
  for (const bool ignore_ports : {false, true}) {
    SCOPED_TRACE(ignore_ports ? "ports ignored" : "ports modelled");
    Solution solution = chain.FlattenedSolution();
    // A buffer with one reader starts with a count of 1. The first C brings it to 0 and the second
    // to -1, where the check stops the replay.
    solution.compute_order = {chain.c, chain.c, chain.r};
    const auto replay = [&] { rig.partition.Schedule(solution, ignore_ports); };
    EXPECT_EQ(ruvo::testing::InternalErrorOf(replay),
              "Check failed: consumers_pending.at(instance) >= 0 ");
  }
}

TEST(ListSchedulerState, UnitsPortsAndCountsFollowTheArch) {
  const TinyChain chain;
  struct Case {
    vyn::Arch::MemoryPorting porting;
    size_t ports;
  };
  for (const Case& c : {Case{vyn::Arch::OnePort, 1}, Case{vyn::Arch::TrueDual, 2},
                        Case{vyn::Arch::SimpleDual, 2}}) {
    PartitionRig rig(chain, TinyChainArch(c.porting));
    auto run = rig.partition.NewListScheduler();
    // Port bookings are state of a single replay and are read after ResetState. The unit order,
    // queues and starting counts further down are read from a new run without it.
    run->ResetState();
    ASSERT_EQ(run->ports().size(), 6u);  // 4 data and 2 weight banks
    for (const auto& [bank, ports] : run->ports()) EXPECT_EQ(ports.size(), c.ports);
  }

  PartitionRig rig(chain, TinyChainArch());
  auto run = rig.partition.NewListScheduler();
  std::vector<Unit> order;
  for (const auto& [unit, entry] : run->unit_order()) order.push_back(unit);
  EXPECT_EQ(order, (std::vector<Unit>{{Module::CONVOLUTION, 0}, {Module::ACT, 0},
                                      {Module::LOAD_TILE, 0}, {Module::STORE_TILE, 0},
                                      {Module::LOAD_WEIGHT, 0}}));
  EXPECT_EQ(run->num_to_schedule(), 5u);
  // T waits for nothing; C waits for two instructions, the loads of its tile and its weights.
  EXPECT_EQ(run->initial_pending().find(chain.t)->second, 0u);
  EXPECT_EQ(run->initial_pending().find(chain.c)->second, 2u);
  EXPECT_EQ(run->module_queues().at(Module::LOAD_TILE), std::vector<InstrId>{chain.t});
  EXPECT_EQ(run->module_queues().at(Module::STORE_TILE), std::vector<InstrId>{chain.s});
}

TEST(ListSchedulerReplay, EmptyCodeEndsAtCycleZero) {
  const testing::CodeBuilder code;
  CompTraitsTable traits;
  // A dense hash map must be given its empty key before use, even if nothing is ever inserted.
  traits.set_empty_key(InstrId{0});
  PartitionRig rig(code.get(), {}, {}, traits, TinyChainArch());
  Solution solution;
  rig.partition.Schedule(solution, false);
  EXPECT_EQ(rig.partition.EstimatedTime(), 0);
  EXPECT_TRUE(rig.partition.InstructionSpan().empty());
}

}  // namespace
}  // namespace ruvo::compile::schedule

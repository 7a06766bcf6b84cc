/*
 * Takes the scheduler's first solution for a tiny chain through flattening and replay, under four
 * set-ups that differ in memory ports and options. InitialSolution feeds FlattenSolution, whose
 * result is compared with the decisions the fixture spells out and then replayed on a PartitionRig
 * built from the same scheduler's code and tables. Evaluate and SpanOf come after Replay because
 * they read the partition the replay has worked on.
 */
#include <gtest/gtest.h>

#include <vector>

#include "virtual/scheduling/partition_rig.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using testing::SchedulerRig;
using testing::TinyChain;
using testing::TinyChainArch;

TEST(InitialSolutionReplay, TheTinyChainsFlattenedFirstSolutionReplaysTo528) {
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
    SchedulerRig scheduler(chain.code.get(), TinyChainArch(c.porting), c.options);
    const Solution flat = scheduler->FlattenSolution(scheduler->InitialSolution());

    // The decisions the fixture spells out, banks aside (they are shuffled).
    const Solution expected = chain.FlattenedSolution();
    EXPECT_EQ(flat.compute_order, expected.compute_order);
    EXPECT_EQ(flat.super_conv_unit_of, expected.super_conv_unit_of);
    EXPECT_EQ(flat.super_conv_order, expected.super_conv_order);
    EXPECT_EQ(flat.instances_of, expected.instances_of);
    // The loop walks the fixture's entries and looks them up in the flat solution, so an extra
    // entry in the flat one would go unnoticed.
    for (const auto& [id, unit] : expected.non_conv_unit_of) {
      EXPECT_EQ(flat.non_conv_unit_of.find(id)->second, unit);
    }
    EXPECT_NE(flat.bank_of.at({chain.tile, 0}), flat.bank_of.at({chain.out, 0}));

    PartitionRig rig(scheduler->code(), scheduler->super_convs(), scheduler->super_conv_groups(),
                     scheduler->comp_traits(), TinyChainArch(c.porting), c.options);
    EXPECT_EQ(rig.Replay(flat, c.ignore_ports, c.act_overlap), std::vector<std::string>{});
    // The length is one past the end of the latest span below, 527 + 1 = 528, and is the same in
    // all four cases.
    EXPECT_EQ(rig.partition.Evaluate(), 528);
    EXPECT_EQ(rig.SpanOf(chain.c), Span(129, 382));
    EXPECT_EQ(rig.SpanOf(chain.r), Span(429, 490));
    EXPECT_EQ(rig.SpanOf(chain.s), Span(496, 527));
    if (!c.ignore_ports) {
      EXPECT_EQ(rig.SpanOf(chain.w), Span(0, 127));
    }
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

/*
 * Checks the tables a scheduler derives from its code when it is constructed: super convolutions,
 * their groups, predecessors and successors, the sorted order and the links between batches. A
 * test chains instructions in a CodeBuilder, where writing and reading the same buffer makes one
 * instruction depend on another, hands the code to a SchedulerRig and reads the tables through it.
 * Building the rig fills them and is also where inconsistent code is refused, so no schedule has
 * to be run.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/scheduler_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::A;
using compile::testing::ActInto;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::InBatch;
using compile::testing::LoadTileInto;
using compile::testing::MergeInto;
using compile::testing::PoolInto;
using compile::testing::SchedulerRig;
using compile::testing::StoreTileOf;
using instructions::InstrId;
using Ids = std::vector<AnyId>;

AnyId I(uint32_t n) { return AnyId{Id(0, n)}; }
AnyId G(uint64_t g) { return AnyId{SuperGroupId{g}}; }

TEST(SchedulerSetUp, CodeWithoutConvolutionsHasNoGroupsAndReadersBypassMerges) {
  CodeBuilder code;
  // A straight chain: load 1, pool 2, merge 3, pool 4, store 5. The merge is the one instruction
  // expected to vanish from the scheduler's tables.
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(PoolInto(D(0, 2), D(0, 1)), Id(0, 2))
      .Add(MergeInto(D(0, 3), {D(0, 2)}), Id(0, 3))
      .Add(PoolInto(D(0, 4), D(0, 3)), Id(0, 4))
      .Add(StoreTileOf(D(0, 4)), Id(0, 5));
  SchedulerRig rig(code.get());

  EXPECT_TRUE(rig->super_convs().empty());
  EXPECT_TRUE(rig->super_conv_groups().empty());
  EXPECT_EQ(rig->all_ids(), (Ids{I(1), I(2), I(4), I(5)}));
  // The pool after the merge waits for what the merge waited for.
  EXPECT_EQ(rig->predecessors().find(Id(0, 4))->second, std::set<InstrId>{Id(0, 2)});
  EXPECT_TRUE(rig->predecessors().find(Id(0, 3)) == rig->predecessors().end());
  // With the merge bypassed, pool 4 is linked straight to pool 2 in both directions.
  EXPECT_EQ(rig->compute_predecessors().at(I(4)), Ids{I(2)});
  EXPECT_EQ(rig->compute_successors().at(I(2)), Ids{I(4)});
  // The flag decides whether loads and stores are listed: false leaves the two pools, true adds
  // load 1 and store 5.
  EXPECT_EQ(rig->SortedComputeIds(false), (Ids{I(2), I(4)}));
  EXPECT_EQ(rig->SortedComputeIds(true), (Ids{I(1), I(2), I(4), I(5)}));
}

TEST(SchedulerSetUp, AnAccumulationChainIsOneSuperConvolutionTheActWaitsFor) {
  CodeBuilder code;
  // Each later convolution takes the accumulator of the one before as its partial sum, A1 into A2
  // into A3. The act reads A3 alone, yet has to wait for all three.
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 3))
      .Add(ConvInto(A(0, 3), D(0, 1), A(0, 2)), Id(0, 4))
      .Add(ActInto(D(0, 2), A(0, 3)), Id(0, 5))
      .Add(StoreTileOf(D(0, 2)), Id(0, 6));
  SchedulerRig rig(code.get());

  ASSERT_EQ(rig->super_convs().size(), 1u);
  const SuperConv& sc = rig->super_convs().at(1);
  EXPECT_EQ(sc.convs, (std::vector<InstrId>{Id(0, 2), Id(0, 3), Id(0, 4)}));
  EXPECT_EQ(sc.acts, std::vector<InstrId>{Id(0, 5)});
  EXPECT_EQ(sc.group, 1u);
  EXPECT_EQ(rig->super_conv_groups().at(1).members, std::vector<SuperConvId>{1});
  EXPECT_EQ(rig->predecessors().find(Id(0, 5))->second,
            (std::set<InstrId>{Id(0, 2), Id(0, 3), Id(0, 4)}));
  // No convolution of the chain precedes another.
  EXPECT_EQ(rig->predecessors().find(Id(0, 3))->second, std::set<InstrId>{Id(0, 1)});
  // Convolutions 2 to 4 and act 5 are no longer listed one by one: G1 stands for them, after the
  // plain instructions.
  EXPECT_EQ(rig->all_ids(), (Ids{I(1), I(6), G(1)}));
  // Relations of the members are lifted to the group: load 1 feeds the convolutions and store 6
  // reads the act, so G1 sits between them.
  EXPECT_EQ(rig->compute_predecessors().at(G(1)), Ids{I(1)});
  EXPECT_EQ(rig->compute_predecessors().at(I(6)), Ids{G(1)});
  EXPECT_EQ(rig->compute_successors().at(I(1)), Ids{G(1)});
  EXPECT_EQ(rig->SortedComputeIds(false), Ids{G(1)});
}

TEST(SchedulerSetUp, ASuperConvolutionStaysInTheGroupItsFirstActOpened) {
  CodeBuilder code;
  // Two separate convolutions, A1 and A2. A1 has two acts, writing D2 and D3; A2 has one, writing
  // D4; the merge then joins D3 and D4 in D5.
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ActInto(D(0, 2), A(0, 1)), Id(0, 3))
      .Add(ActInto(D(0, 3), A(0, 1)), Id(0, 4))
      .Add(ConvInto(A(0, 2), D(0, 1)), Id(0, 5))
      .Add(ActInto(D(0, 4), A(0, 2)), Id(0, 6))
      .Add(MergeInto(D(0, 5), {D(0, 3), D(0, 4)}), Id(0, 7));
  SchedulerRig rig(code.get());

  // The first super convolution's acts write D2 and (inside D5) D3; it joins
  // only the group of D2. The second writes inside D5 and opens that group.
  EXPECT_EQ(rig->super_convs().at(1).acts, (std::vector<InstrId>{Id(0, 3), Id(0, 4)}));
  EXPECT_EQ(rig->super_conv_groups().at(1).members, std::vector<SuperConvId>{1});
  EXPECT_EQ(rig->super_conv_groups().at(2).members, std::vector<SuperConvId>{2});
  EXPECT_EQ(rig->super_convs().at(2).group, 2u);
}

// Batch 0: load, pool, store (ids 1-3); batch 1 their copies (ids 4-6).
CodeBuilder TwoBatches() {
  CodeBuilder code;
  // The id given to InBatch names the batch 0 original, which ties 4 to 1, 5 to 2 and 6 to 3. The
  // buffers differ, so no data dependency links the two batches.
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(PoolInto(D(0, 2), D(0, 1)), Id(0, 2))
      .Add(StoreTileOf(D(0, 2)), Id(0, 3))
      .Add(InBatch(LoadTileInto(D(0, 3)), Id(0, 1), 1), Id(0, 4))
      .Add(InBatch(PoolInto(D(0, 4), D(0, 3)), Id(0, 2), 1), Id(0, 5))
      .Add(InBatch(StoreTileOf(D(0, 4)), Id(0, 3), 1), Id(0, 6));
  return code;
}

TEST(SchedulerSetUp, BatchInterleaveAdmitsThatManyBatchesPerPass) {
  struct Case {
    const char* options;
    Ids order;
  };
  // With 1, batch 0 is finished before batch 1 begins, and 0 gives the same order. With 2 both
  // batches are open together, so each step is followed by its copy: 1, 4, 2, 5, 3, 6.
  const Case kCases[] = {
      {"{batch_interleave: 1}", {I(1), I(2), I(3), I(4), I(5), I(6)}},
      {"{batch_interleave: 0}", {I(1), I(2), I(3), I(4), I(5), I(6)}},
      {"{batch_interleave: 2}", {I(1), I(4), I(2), I(5), I(3), I(6)}},
  };
  const CodeBuilder code = TwoBatches();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    SchedulerRig rig(code.get(), vyn::testing_arch::OneOfEach(), c.options);
    EXPECT_EQ(rig->SortedComputeIds(true), c.order);
    // Asked from the batch 1 copy, the answer still starts with the original and includes the id
    // itself, whatever the interleave.
    EXPECT_EQ(rig->BatchRelatives(I(5)), (Ids{I(2), I(5)}));
  }
}

TEST(SchedulerSetUp, BatchGroupRelativesTakeTheWindowOrTheOneBefore) {
  struct Case {
    const char* options;
    uint32_t id;
    bool previous;
    std::vector<InstrId> relatives;
  };
  // With a window of one batch, id 4 has only itself, and the window before holds its original, 1.
  // With a window of two, ids 1 and 4 share the first window, so 4 gets both and nothing comes
  // before 1.
  const Case kCases[] = {
      {"{batch_interleave: 0}", 4, false, {Id(0, 4)}},
      {"{batch_interleave: 0}", 4, true, {Id(0, 1)}},
      {"{batch_interleave: 1}", 4, false, {Id(0, 4)}},
      {"{batch_interleave: 2}", 1, true, {}},
      {"{batch_interleave: 2}", 4, false, {Id(0, 1), Id(0, 4)}},
  };
  const CodeBuilder code = TwoBatches();
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.options) + " id " + std::to_string(c.id));
    SchedulerRig rig(code.get(), vyn::testing_arch::OneOfEach(), c.options);
    EXPECT_EQ(rig->BatchGroupRelatives(Id(0, c.id), c.previous), c.relatives);
  }
}

TEST(SchedulerSetUp, BatchCopiesOfAGroupMustHaveItsShape) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ActInto(D(0, 2), A(0, 1)), Id(0, 3))
      .Add(InBatch(LoadTileInto(D(0, 3)), Id(0, 1), 1), Id(0, 4))
      .Add(InBatch(ConvInto(A(0, 2), D(0, 3)), Id(0, 2), 1), Id(0, 5))
      .Add(InBatch(ActInto(D(0, 4), A(0, 2)), Id(0, 3), 1), Id(0, 6));
  {
    // The block ends this rig before the builder is extended below.
    SchedulerRig rig(code.get());
    // Group 1 holds convolution 2 and act 3, group 2 their copies 5 and 6, so the link between
    // instructions carries over to the groups.
    EXPECT_EQ(rig->BatchRelatives(G(1)), (Ids{G(1), G(2)}));
    EXPECT_EQ(rig->BatchIndex(G(2)), 1);
  }
  // A second act in batch 1 only.
  code.Add(InBatch(ActInto(D(0, 5), A(0, 2)), Id(0, 0), 1), Id(0, 7));
  // The added act reads A2 and so joins group 2, which now has two acts against one in group 1.
  // The constructor throws, and FAIL is reached only if it does not.
  try {
    SchedulerRig rig(code.get());
    FAIL() << "built";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Related groups G0.1 and G0.2 have different structure");
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

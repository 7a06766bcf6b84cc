/*
 * Checks helpers that scheduling builds on: dividing convolution units among act units, finding
 * the nearest related id in an order, redirecting an instruction's sources and looking up a batch.
 * The unit counts follow from an architecture alone; the other tests need a SchedulerRig, because
 * relations, buffer storage and groups are derived from its code. Rewiring is tried on copies of
 * instructions, so the builder's code stays as it was from one call to the next.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/unit_count.h"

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
using compile::testing::LoadWeightInto;
using compile::testing::PoolInto;
using compile::testing::SchedulerRig;
using compile::testing::W;
using instructions::InstrId;
using vyn::testing_arch::SmallArch;

TEST(UnitCount, ConvolutionUnitsAreGroupedPerActUnit) {
  struct Case {
    int32_t conv, depthwise, act;
    int32_t per_act_conv, per_act_depthwise;
  };
  // The expected values are unit count / act count in integer division: 4 / 2 = 2 for
  // convolutions, 2 / 2 = 1 for two depthwise units, and 3 / 2 = 1 with one unit left over.
  const Case kCases[] = {
      {4, 0, 2, 2, 2},  // depthwise counts convolution units when it has none
      {4, 2, 2, 2, 1},
      {3, 0, 2, 1, 1},  // truncating
  };
  for (const Case& c : kCases) {
    // Packs the counts into one number for the failure message: 4, 0 and 2 read as 402.
    SCOPED_TRACE(c.conv * 100 + c.depthwise * 10 + c.act);
    const vyn::Arch arch = SmallArch({c.conv, c.depthwise, c.act, 1, 1, 1});
    EXPECT_EQ(CountPerAct(arch, Module::CONVOLUTION), c.per_act_conv);
    EXPECT_EQ(CountPerAct(arch, Module::DW_CONVOLUTION), c.per_act_depthwise);
  }
  const vyn::Arch arch = SmallArch({4, 0, 2, 1, 1, 1});
  // With two convolution units per act unit, units 0 and 1 go to act unit 0, and 2 and 3 to act
  // unit 1.
  EXPECT_TRUE(ConvBelongsTo(arch, {Module::CONVOLUTION, 3}, {Module::ACT, 1}));
  EXPECT_FALSE(ConvBelongsTo(arch, {Module::CONVOLUTION, 3}, {Module::ACT, 0}));
  EXPECT_TRUE(ConvBelongsTo(arch, {Module::CONVOLUTION, 0}, {Module::ACT, 0}));
  EXPECT_THROW(CountOf(arch, Module::MERGE_SUB_TILES), std::runtime_error);
  // No act units leaves nothing to divide by, which has to surface as an exception instead of an
  // integer division by zero.
  vyn::Arch no_acts = arch;
  no_acts.act_unit_count = 0;
  EXPECT_THROW(CountPerAct(no_acts, Module::CONVOLUTION), std::invalid_argument);
}

// Units past act units x CountPerAct write accumulators no act unit reads.
TEST(SchedulerUnits, AssignableConvUnitsAreTheOnesAnActUnitReads) {
  struct Case {
    int32_t conv, depthwise, act;
    Module kind;
    // The kind of the units returned, which can differ from the kind asked for: in the last case
    // there are no depthwise units, so convolution units are listed.
    Module listed;
    int32_t count;
  };
  // The count is act units times units per act unit. For 5 and 2 that is 2 x (5 / 2) = 4, so unit
  // 4 is left out; for 3 and 2 it is 2 x 1 = 2.
  const Case kCases[] = {
      {4, 0, 2, Module::CONVOLUTION, Module::CONVOLUTION, 4},
      {5, 0, 2, Module::CONVOLUTION, Module::CONVOLUTION, 4},
      {3, 2, 2, Module::CONVOLUTION, Module::CONVOLUTION, 2},
      {3, 3, 2, Module::DW_CONVOLUTION, Module::DW_CONVOLUTION, 2},
      {5, 0, 2, Module::DW_CONVOLUTION, Module::CONVOLUTION, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.conv * 100 + c.depthwise * 10 + c.act);
    std::vector<Unit> expected;
    for (int32_t i = 0; i < c.count; ++i) expected.push_back({c.listed, i});
    EXPECT_EQ(AssignableConvUnits(SmallArch({c.conv, c.depthwise, c.act, 1, 1, 1}), c.kind), expected);
  }
}

TEST(SchedulerUnits, ClosestPredecessorAndSuccessorSkipUnrelatedIds) {
  CodeBuilder code;
  // Pool 5 reads what pool 2 writes, while loads 3 and 4 are related to neither and stand between
  // them.
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(PoolInto(D(0, 2), D(0, 1)), Id(0, 2))
      .Add(LoadTileInto(D(0, 3)), Id(0, 3))
      .Add(LoadTileInto(D(0, 4)), Id(0, 4))
      .Add(PoolInto(D(0, 5), D(0, 2)), Id(0, 5));
  SchedulerRig rig(code.get());
  // The arguments below are positions in this list, not ids: position 0 is instruction 2 and
  // position 3 is instruction 5.
  const std::vector<AnyId> order{Id(0, 2), Id(0, 3), Id(0, 4), Id(0, 5)};
  EXPECT_EQ(rig->ClosestPred(order, 3), 0);
  // Instruction 2 does depend on load 1, but that load is not in the list, so the answer is -1,
  // one before the start.
  EXPECT_EQ(rig->ClosestPred(order, 0), -1);
  EXPECT_EQ(rig->ClosestSucc(order, 0), 3);
  // Nothing reads instruction 5, so the answer is the size of the list, one past its end.
  EXPECT_EQ(rig->ClosestSucc(order, 3), 4);
  EXPECT_THROW(rig->ClosestPred(order, 4), std::out_of_range);
  // Position 0 is valid here; it is the unknown group that is refused.
  EXPECT_THROW(rig->ClosestSucc({AnyId{SuperGroupId{7}}}, 0), std::out_of_range);
}

// An accumulation chain into A2 whose act also reads a residual and its
// parameters.
CodeBuilder ResidualChain() {
  // The act reads three kinds of buffer, accumulator A2, data D2 and weight W1, so a test can see
  // that rewiring one leaves the others alone.
  instructions::ActResidual act;
  act.dest = D(0, 3);
  act.i0_buf = A(0, 2);
  act.i1_buf = D(0, 2);
  act.param_buf = W(0, 1);
  act.i0h = 2;
  act.i0w = 2;
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(LoadWeightInto(W(0, 1)), Id(0, 3))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 4))
      .Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 5))
      .Add(act, Id(0, 6));
  return code;
}

TEST(SchedulerUnits, RewireRedirectsTheSourcesWhoseStorageIsTheBuffer) {
  const CodeBuilder code = ResidualChain();
  SchedulerRig rig(code.get());
  // auto makes a copy, so the rewiring does not reach the builder's instruction.
  auto act = code.get()(Id(0, 6));
  rig->Rewire(&act, D(0, 2), D(0, 9));
  const auto& rewired = std::get<instructions::ActResidual>(act);
  EXPECT_EQ(rewired.i1_buf, D(0, 9));
  EXPECT_EQ(rewired.param_buf, W(0, 1));
  EXPECT_EQ(rewired.i0_buf, A(0, 2));
  EXPECT_EQ(rewired.dest, D(0, 3));  // destinations never change

  // A1 lives in the chain's last accumulator: rewiring A2 moves the
  // convolution's partial-sum source too.
  auto conv = code.get()(Id(0, 5));
  rig->Rewire(&conv, A(0, 2), A(0, 9));
  EXPECT_EQ(std::get<instructions::Convolution>(conv).acc, A(0, 9));
  EXPECT_EQ(std::get<instructions::Convolution>(conv).data_buf, D(0, 1));

  // D1 is read by the convolutions but not by this act, so there is nothing to redirect and the
  // act keeps D2.
  auto other = code.get()(Id(0, 6));
  rig->Rewire(&other, D(0, 1), D(0, 9));
  EXPECT_EQ(std::get<instructions::ActResidual>(other).i1_buf, D(0, 2));
}

TEST(SchedulerUnits, RewireAcrossKindsIsRefusedOnEverySourceUnchanged) {
  const CodeBuilder code = ResidualChain();
  SchedulerRig rig(code.get());
  auto act = code.get()(Id(0, 6));
  try {
    rig->Rewire(&act, D(0, 2), W(0, 9));
    FAIL() << "rewired";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Incompatible buffer types");
  }
  // The exception must come before the assignment, so the caller is not left with a half-changed
  // instruction.
  EXPECT_EQ(std::get<instructions::ActResidual>(act).i1_buf, D(0, 2));
  // A weight-only reader fails the same way; a load reads nothing.
  instructions::VirtualInstruction regular = ActInto(D(0, 5), A(0, 2));
  // This act is built from D5 and A2 and does not name D2: the mismatch of kinds is refused even
  // where no source matches.
  EXPECT_THROW(rig->Rewire(&regular, D(0, 2), W(0, 9)), std::logic_error);
  auto load = code.get()(Id(0, 1));
  EXPECT_NO_THROW(rig->Rewire(&load, D(0, 2), W(0, 9)));
}

TEST(SchedulerUnits, TheBatchOfAGroupIsThatOfItsFirstConvolution) {
  CodeBuilder code;
  // The load and the convolution are in batch 3 and the act in batch 5, so the result tells which
  // member the group takes its batch from.
  code.Add(InBatch(LoadTileInto(D(0, 1)), Id(0, 0), 3), Id(0, 1))
      .Add(InBatch(ConvInto(A(0, 1), D(0, 1)), Id(0, 0), 3), Id(0, 2))
      .Add(InBatch(ActInto(D(0, 2), A(0, 1)), Id(0, 0), 5), Id(0, 3));
  SchedulerRig rig(code.get());
  EXPECT_EQ(rig->BatchIndex(AnyId{SuperGroupId{1}}), 3);
  EXPECT_EQ(rig->BatchIndex(AnyId{Id(0, 3)}), 5);
  // The code has one group, numbered 1, and no instruction 9; both lookups throw instead of
  // returning a default batch.
  EXPECT_THROW(rig->BatchIndex(AnyId{SuperGroupId{2}}), std::out_of_range);
  EXPECT_THROW(rig->BatchIndex(AnyId{Id(0, 9)}), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile::schedule

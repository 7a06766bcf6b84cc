/*
 * Checks how the ledger derives super convolutions and their groups from code alone. A small
 * program is built with explicit ids, the ledger is constructed from it, and lookups by member
 * instruction must agree with each other and with the scheduler's own table. Instructions outside
 * any super convolution must make both lookups throw.
 */
#include "virtual/scheduling/super_conv_ledger.h"

#include <gtest/gtest.h>

#include <stdexcept>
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
using compile::testing::LoadTileInto;
using compile::testing::MergeInto;
using instructions::InstrId;

TEST(SuperConvLedger, GroupsSuperConvolutionsWhoseActsWriteOneStorage) {
  CodeBuilder code;
  // Convolution 0.3 takes the accumulator of 0.2 as input, so the two form one super convolution,
  // ended by act 0.4. Convolution 0.5 and act 0.6 form a second one. The merge of D(0, 2) and D(0,
  // 3) ties the outputs of both acts together, which puts the two in one group.
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 3))
      .Add(ActInto(D(0, 2), A(0, 2)), Id(0, 4))
      .Add(ConvInto(A(0, 3), D(0, 1)), Id(0, 5))
      .Add(ActInto(D(0, 3), A(0, 3)), Id(0, 6))
      .Add(MergeInto(D(0, 4), {D(0, 2), D(0, 3)}), Id(0, 7));
  const SuperConvLedger ledger(code.get());

  const SuperConv& first = ledger.SuperConvOf(Id(0, 4));
  EXPECT_EQ(first.convs, (std::vector<InstrId>{Id(0, 2), Id(0, 3)}));
  // An act and a convolution of the same super convolution lead to the same id.
  EXPECT_EQ(first.id, ledger.SuperConvOf(Id(0, 2)).id);
  const SuperConvId second = ledger.SuperConvOf(Id(0, 5)).id;
  EXPECT_EQ(ledger.SuperConvGroupOf(Id(0, 6)), (std::vector<SuperConvId>{first.id, second}));
  EXPECT_EQ(ledger.SuperConvGroupOf(Id(0, 2)), ledger.SuperConvGroupOf(Id(0, 6)));
  EXPECT_THROW(ledger.SuperConvOf(Id(0, 1)), std::out_of_range);
  // The merge causes the grouping but is no member of the group, so it is refused like the load.
  EXPECT_THROW(ledger.SuperConvGroupOf(Id(0, 7)), std::out_of_range);

  // The ledger's ids are its own: the same code under a scheduler numbers
  // them alike, but only because both start at 1.
  compile::testing::SchedulerRig rig(code.get());
  EXPECT_EQ(rig->super_convs().at(first.id).convs, first.convs);
}

TEST(SuperConvLedger, CodeWithoutConvolutionsHasNoneToAnswer) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1));
  const SuperConvLedger ledger(code.get());
  EXPECT_THROW(ledger.SuperConvOf(Id(0, 1)), std::out_of_range);
  EXPECT_THROW(ledger.SuperConvGroupOf(Id(0, 1)), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile::schedule

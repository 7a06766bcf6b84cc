/*
 * Checks how LinkToBatch0 gives the instructions of a later batch a b0 id that names their
 * counterpart in batch 0. CodeOf turns hand-written records into an emitter, LinkToBatch0 edits it
 * in place, and B0 reads the result back by instruction id. The pairing goes by position with
 * batch 0's weight loads left out, so what remains must match in kind and number.
 */
#include "virtual/compile/batch_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/compile_fixture.h"
#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using instructions::InstrId;
using instructions::LoadTile;
using instructions::LoadWeight;
using instructions::StoreTile;
using instructions::VirtualInstruction;

template <typename Record>
VirtualInstruction Make(uint32_t number, int32_t batch) {
  Record r;
  r.id = InstrId::Make(0, number);
  r.batch = batch;
  return r;
}

// The code of the given instructions in order.
instructions::CodeEmitter<VirtualInstruction> CodeOf(const std::vector<VirtualInstruction>& program) {
  instructions::CodeEmitter<VirtualInstruction> code(std::make_shared<instructions::IdGen>(0));
  for (const auto& instr : program) code.insertAt(instr, code.end());
  return code;
}

InstrId B0(const VirtualInstruction& instr) {
  return std::visit([](const auto& r) { return r.b0; }, instr);
}

TEST(LinkToBatch0, SkipsTheWeightLoadsOfBatch0) {
  auto code = CodeOf({Make<LoadWeight>(1, 0), Make<LoadTile>(2, 0), Make<LoadWeight>(3, 0),
                      Make<StoreTile>(4, 0), Make<LoadTile>(5, 1), Make<StoreTile>(6, 1)});
  // The 4 equals the number of batch 0 instructions, weight loads included. Without 0.1 and 0.3,
  // batch 0 reads 0.2, 0.4, which pair with 0.5 and 0.6.
  LinkToBatch0(code, 4, 1);
  EXPECT_EQ(B0(code(InstrId::Make(0, 5))), InstrId::Make(0, 2));
  EXPECT_EQ(B0(code(InstrId::Make(0, 6))), InstrId::Make(0, 4));
  // Batch 0 itself is not linked by this call, so its b0 keeps the default value.
  EXPECT_EQ(B0(code(InstrId::Make(0, 2))), InstrId{});
}

TEST(LinkToBatch0, RefusesWeightLoadsOfALaterBatch) {
  auto code = CodeOf({Make<LoadTile>(1, 0), Make<LoadWeight>(2, 1)});
  EXPECT_EQ(testing::RefusalOf<std::logic_error>([&] { LinkToBatch0(code, 1, 1); }),
            "Unexpected LoadWeight in batch 1");
}

TEST(LinkToBatch0, FailsOnABatchThatDoesNotRepeatBatch0) {
  auto other_kind = CodeOf({Make<LoadTile>(1, 0), Make<StoreTile>(2, 1)});
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { LinkToBatch0(other_kind, 1, 1); }),
              ::testing::ContainsRegex("Batch #0 instruction 0.1 .* of different type than 0.2"));
  // 0.2 pairs with 0.1, which uses up batch 0; the next candidate for 0.3 is 0.2, an instruction
  // of batch 1.
  auto longer = CodeOf({Make<LoadTile>(1, 0), Make<LoadTile>(2, 1), Make<LoadTile>(3, 1)});
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { LinkToBatch0(longer, 1, 1); }),
              ::testing::ContainsRegex("b0_instr_batch == 0 .*0.2 not in batch #0"));
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks what the scheduler relies on in Solution and its key types: copies are independent except
 * for the group id generator, id zero is never found, instances have a fixed order and generated
 * ids start at 1. The tests fill the tables directly and run no scheduling step.
 */
#include "virtual/scheduling/solution.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using testing::A;
using testing::D;
using testing::Id;
using testing::W;

// The generator is a null pointer by default, so code that forms groups has to install one first.
TEST(Solution, ADefaultCopyIsEmptyAndHasNoGenerator) {
  const Solution original;
  const Solution copy = original;
  EXPECT_TRUE(copy.non_conv_unit_of.empty());
  EXPECT_TRUE(copy.super_conv_unit_of.empty());
  EXPECT_TRUE(copy.bank_of.empty());
  EXPECT_TRUE(copy.fixed_bank_assignment.empty());
  EXPECT_TRUE(copy.super_conv_order.empty());
  EXPECT_TRUE(copy.compute_order.empty());
  EXPECT_TRUE(copy.load_store_order.empty());
  EXPECT_TRUE(copy.instances_of.empty());
  EXPECT_TRUE(copy.interconnect_followers.empty());
  EXPECT_TRUE(copy.spread_super_convs.empty());
  EXPECT_TRUE(copy.conflicting_buffers.conflicts.empty());
  EXPECT_TRUE(copy.waiting_instructions.released_at_.empty());
  EXPECT_TRUE(copy.waiting_instructions.spans_.empty());
  EXPECT_EQ(copy.interconnect_group_id_gen, nullptr);
  EXPECT_TRUE(copy.interconnect_group_of.empty());
  EXPECT_TRUE(copy.interconnect_groups.empty());
  EXPECT_TRUE(copy.interconnect_groups_of_buffer.empty());
}

TEST(Solution, CopiesAreDeepButShareTheGroupIdGenerator) {
  Solution original;
  original.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  original.non_conv_unit_of[Id(0, 1)] = Unit{Module::LOAD_TILE, 1};
  original.bank_of[DupOf<XBuf>(D(0, 1), 0)] = Bank{Memory::DATA_M, 2};
  original.waiting_instructions.released_at_[Id(0, 1)] = 7;

  Solution copy = original;
  // Changes go to the copy only: an overwritten value, a new key, a cleared table and a nested
  // member. The original must show none of them.
  copy.non_conv_unit_of[Id(0, 1)] = Unit{Module::LOAD_TILE, 0};
  copy.non_conv_unit_of[Id(0, 2)] = Unit{Module::ACT, 0};
  copy.bank_of.clear();
  copy.waiting_instructions.released_at_[Id(0, 1)] = 9;
  EXPECT_EQ(original.non_conv_unit_of.size(), 1u);
  EXPECT_EQ(original.non_conv_unit_of[Id(0, 1)], (Unit{Module::LOAD_TILE, 1}));
  EXPECT_EQ(original.bank_of.size(), 1u);
  EXPECT_EQ(original.waiting_instructions.released_at_[Id(0, 1)], 7);

  // The three solutions draw 1, 2 and 3 from one counter, so group ids stay distinct across
  // copies, whether constructed or assigned.
  EXPECT_EQ(copy.interconnect_group_id_gen->Next(), 1u);
  EXPECT_EQ(original.interconnect_group_id_gen->Next(), 2u);
  Solution assigned;
  assigned = copy;
  EXPECT_EQ(assigned.interconnect_group_id_gen->Next(), 3u);
}

// Id zero is reserved as the empty key of the table, so a lookup must report it as absent instead
// of returning an unused slot.
TEST(Solution, NoInstructionIsFoundUnderIdZero) {
  Solution solution;
  for (uint32_t n = 1; n <= 40; ++n) solution.non_conv_unit_of[Id(0, n)] = Unit{};
  EXPECT_EQ(solution.non_conv_unit_of.find(instructions::InstrId{0}),
            solution.non_conv_unit_of.end());
  EXPECT_EQ(solution.non_conv_unit_of.count(instructions::InstrId{0}), 0u);
}

TEST(Instance, OrdersByBufferThenByUnsignedInstanceNumber) {
  // 0x8000000000000000 follows 1 only in an unsigned comparison; as a signed number it would come
  // before 0. D(5,9) with instance 0 still comes after it, since the buffer is compared first.
  const std::vector<BufInstance> ascending{
      DupOf<XBuf>(D(0, 1), 0),           DupOf<XBuf>(D(0, 1), 1),
      DupOf<XBuf>(D(0, 1), 0x8000000000000000u), DupOf<XBuf>(D(5, 9), 0),
      DupOf<XBuf>(W(0, 1), 0),           DupOf<XBuf>(A(0, 1), 0)};
  // Inserted in reverse, so the resulting order comes from the comparison and not from the input.
  const std::set<BufInstance> ordered(ascending.rbegin(), ascending.rend());
  EXPECT_EQ(std::vector<BufInstance>(ordered.begin(), ordered.end()), ascending);
  EXPECT_EQ(DupOf<XBuf>(D(0, 1), 3), (BufInstance{D(0, 1), 3}));
  EXPECT_NE(DupOf<XBuf>(D(0, 1), 3), DupOf<XBuf>(W(0, 1), 3));
}

// Each generator has its own counter, so ids are unique only within one generator: the second
// starts at 1 again.
TEST(TypedIdGen, TheFirstIdIsOneAndIdsNeverRepeat) {
  IdGen<SuperConv> ids;
  EXPECT_EQ(ids.Next(), 1u);
  EXPECT_EQ(ids.Next(), 2u);
  IdGen<SuperConvGroup> other;
  EXPECT_EQ(other.Next(), 1u);
}

}  // namespace
}  // namespace ruvo::compile::schedule

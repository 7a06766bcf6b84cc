/*
 * Tests how Solution assigns memory banks to buffer instances. Banked sets up a solution and a
 * BufferLedger without constraints; a case adds incompatible buffers, fixed banks or interconnect
 * groups and then calls one of the assignment functions or predicates. Expected banks can be
 * written down because a new Random starts from the default engine state and shuffles the same way
 * each time. Comparing the engine with a fresh one also shows when a call refused before drawing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "support/refusal.h"
#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::LoadWeightInto;
using compile::testing::StoreOf;
using compile::testing::W;

vyn::Arch Banks(int32_t data, int32_t weight) {
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  arch.data_mem_banks = data;
  arch.weight_mem_banks = weight;
  return arch;
}

// One instance per buffer, in bank 0 of its memory, and no constraints.
struct Banked {
  Solution solution;
  BufferLedger ledger;
  // Anything that isn't a weight buffer is put into data memory, so only data and weight buffers
  // belong in the list.
  Banked(std::initializer_list<XBuf> buffers) {
    for (const XBuf& buf : buffers) {
      solution.instances_of[buf] = {0};
      const Memory memory = std::holds_alternative<buffer::Buffer<buffer::WEIGHT>>(buf)
                                ? Memory::WEIGHT_M
                                : Memory::DATA_M;
      solution.bank_of[{buf, 0}] = Bank{memory, 0};
      // An empty entry is not the same as none: IsIncompatible throws std::out_of_range for a
      // buffer that the ledger doesn't list.
      ledger.incompatible[buf] = {};
    }
  }
  int32_t BankOf(const XBuf& buf, BufInstance::Id dup = 0) const {
    return std::get<1>(solution.bank_of.at({buf, dup}));
  }
};

TEST(SolutionBanks, OneShuffleAndOneCursorForTheWholeCall) {
  struct Case {
    int32_t n, first;
    std::vector<int32_t> want;
  };
  // Banks are taken from one shuffle of n banks, shifted by first. Eight banks from 0 start with
  // 2, 1, 0; four banks from 4 give 4 + 2, 4 + 1, 4 + 0. The three buffers have no constraints, so
  // distinct banks show that the cursor moves on from buffer to buffer.
  const Case cases[] = {{8, 0, {2, 1, 0}}, {4, 4, {6, 5, 4}}};
  const vyn::Arch arch = Banks(8, 4);
  for (const auto& c : cases) {
    Banked banked{D(0, 1), D(0, 2), D(0, 3)};
    Random random(arch);
    EXPECT_TRUE(banked.solution.assign_banks(CodeBuilder().get(), banked.ledger, random,
                                             {D(0, 1), D(0, 2), D(0, 3)}, c.n, c.first));
    EXPECT_EQ((std::vector<int32_t>{banked.BankOf(D(0, 1)), banked.BankOf(D(0, 2)),
                                    banked.BankOf(D(0, 3))}),
              c.want);
  }
}

TEST(SolutionBanks, NoBanksFailsEveryInstanceButDrawsNothing) {
  const vyn::Arch arch = Banks(8, 4);
  Banked banked{D(0, 1)};
  Random random(arch);
  // With no buffers there is nothing to place, so even zero banks succeed. A single buffer is
  // enough to fail.
  EXPECT_TRUE(banked.solution.assign_banks(CodeBuilder().get(), banked.ledger, random, {}, 0, 0));
  EXPECT_FALSE(banked.solution.assign_banks(CodeBuilder().get(), banked.ledger, random, {D(0, 1)},
                                            0, 0));
  // Equal to a default-constructed engine means that no number was drawn.
  EXPECT_EQ(random.engine(), std::mt19937_64());
}

TEST(SolutionBanks, PredicatesAndFixedBuffersRefuseBanks) {
  const vyn::Arch arch = Banks(8, 4);
  // Shuffled order 2 1 0 5 3 7 6 4.
  {
    Banked banked{D(0, 1)};
    banked.solution.fixed_bank_assignment = {D(0, 1)};
    banked.solution.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 1};
    Random random(arch);
    // Bank 2 comes first in the shuffle but is refused for the fixed buffer; the search goes on to
    // bank 1, the one it already has.
    EXPECT_TRUE(banked.solution.assign_banks(CodeBuilder().get(), banked.ledger, random, {D(0, 1)},
                                             8, 0));
    EXPECT_EQ(banked.BankOf(D(0, 1)), 1);
  }
  {
    // The fixed buffer's bank holds an incompatible buffer.
    Banked banked{D(0, 1), D(0, 2)};
    banked.solution.fixed_bank_assignment = {D(0, 1)};
    banked.solution.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 1};
    banked.solution.bank_of[{D(0, 2), 0}] = Bank{Memory::DATA_M, 1};
    banked.ledger.incompatible[D(0, 1)] = {D(0, 2)};
    Random random(arch);
    // Every bank but 1 is ruled out by the fixed assignment, and bank 1 by D2, so no bank is left.
    EXPECT_FALSE(banked.solution.assign_banks(CodeBuilder().get(), banked.ledger, random,
                                              {D(0, 1)}, 8, 0));
  }
  {
    // A duplicate in bank 2 sends the first instance on to bank 1; the
    // second continues at 0.
    Banked banked{D(0, 1)};
    banked.solution.instances_of[D(0, 1)] = {0, 4};
    banked.solution.bank_of[{D(0, 1), 4}] = Bank{Memory::DATA_M, 2};
    Random random(arch);
    EXPECT_TRUE(banked.solution.assign_banks(CodeBuilder().get(), banked.ledger, random, {D(0, 1)},
                                             8, 0));
    EXPECT_EQ(banked.BankOf(D(0, 1), 0), 1);
    // Instance 4 is assigned anew and leaves bank 2. The cursor has passed 2 and 1, so it takes 0,
    // the next in the shuffle.
    EXPECT_EQ(banked.BankOf(D(0, 1), 4), 0);
  }
}

TEST(SolutionBanks, BankPredicates) {
  Banked banked{D(0, 1), D(0, 2), D(0, 3)};
  Solution& s = banked.solution;
  s.instances_of[D(0, 1)] = {0, 5};
  s.bank_of[{D(0, 1), 0}] = Bank{Memory::DATA_M, 2};
  s.bank_of[{D(0, 1), 5}] = Bank{Memory::DATA_M, 3};
  s.bank_of[{D(0, 2), 0}] = Bank{Memory::DATA_M, 4};
  s.bank_of[{D(0, 3), 0}] = Bank{Memory::DATA_M, 6};
  banked.ledger.incompatible[D(0, 1)] = {D(0, 3)};
  const CodeBuilder code = [] {
    CodeBuilder c;
    c.Add(testing::ConvInto(A(0, 1), D(0, 1)), Id(0, 1)).Add(testing::ConvInto(A(0, 2), D(0, 2)), Id(0, 2));
    return c;
  }();
  const BufInstance first{D(0, 1), 0};
  const auto data = [](int32_t bank) { return Bank{Memory::DATA_M, bank}; };

  EXPECT_TRUE(s.IsIncompatible(first, data(6), banked.ledger));
  EXPECT_FALSE(s.IsIncompatible(first, data(4), banked.ledger));
  // Bank 6 of another memory is a different bank, so the memory counts as well as the number.
  EXPECT_FALSE(s.IsIncompatible(first, Bank{Memory::WEIGHT_M, 6}, banked.ledger));
  EXPECT_THROW(s.IsIncompatible({D(0, 9), 0}, data(6), banked.ledger), std::out_of_range);

  // Alone, only the other instances count.
  EXPECT_FALSE(s.AnyDuplicateOfAnyBufHasSameBank(first, data(2), code.get()));
  EXPECT_TRUE(s.AnyDuplicateOfAnyBufHasSameBank(first, data(3), code.get()));
  EXPECT_FALSE(s.AnyDuplicateOfAnyBufHasSameBank(first, data(4), code.get()));
  // In a group whose other convolution reads D2, D2's bank counts too.
  s.interconnect_groups[1] = {1, instructions::InterconnectType::WideInput, {Id(0, 1), Id(0, 2)}};
  // Both tables are needed: this one leads from the buffer to its groups, the other from a group
  // to its convolutions.
  s.interconnect_groups_of_buffer[D(0, 1)] = {1};
  EXPECT_TRUE(s.AnyDuplicateOfAnyBufHasSameBank(first, data(4), code.get()));
}

TEST(SolutionBanks, ParallelBuffersNeedEnoughBanks) {
  const vyn::Arch arch = Banks(8, 4);
  Banked banked{D(0, 1), D(0, 2), D(0, 3), D(0, 4), D(0, 5)};
  Random random(arch);
  // Five buffers that need separate banks can't fit into four, so the call refuses before it
  // touches the ledger or the random engine.
  EXPECT_FALSE(banked.solution.AssignBanksForParallelBuffers(
      CodeBuilder().get(), banked.ledger, random, {D(0, 1), D(0, 2), D(0, 3), D(0, 4), D(0, 5)}, 4,
      true, 0));
  EXPECT_EQ(banked.ledger.incompatible.size(), 5u);  // not rebuilt
  EXPECT_EQ(random.engine(), std::mt19937_64());
}

// Two convolutions of one group read D1 with W1 and D2 with W2.
CodeBuilder GroupCode() {
  // The weights are set by hand because ConvInto takes only the accumulator and the data buffer.
  // The group in the test below refers to these convolutions by their ids, 5 and 6.
  instructions::Convolution c1 = testing::ConvInto(A(0, 1), D(0, 1));
  c1.weight_buf = W(0, 1);
  instructions::Convolution c2 = testing::ConvInto(A(0, 2), D(0, 2));
  c2.weight_buf = W(0, 2);
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(LoadWeightInto(W(0, 1)), Id(0, 3))
      .Add(LoadWeightInto(W(0, 2)), Id(0, 4))
      .Add(c1, Id(0, 5))
      .Add(c2, Id(0, 6));
  return code;
}

TEST(SolutionBanks, AWindowIsASliceOfEachMemory) {
  const vyn::Arch arch = Banks(8, 4);
  const CodeBuilder code = GroupCode();
  for (int trial = 0; trial < 2; ++trial) {
    Banked banked{D(0, 1), D(0, 2), W(0, 1), W(0, 2)};
    banked.solution.interconnect_groups[1] = {1, instructions::InterconnectType::WideInput,
                                              {Id(0, 5), Id(0, 6)}};
    Random random(arch);
    // Moves the engine on by one draw, so the second trial shuffles differently. That is why the
    // checks below test ranges and differences rather than exact banks.
    if (trial == 1) random.NextInt(1000);
    // The last argument picks the window. Window 1 is the upper half of each memory here: banks 4
    // to 7 of 8 for data, 2 to 3 of 4 for weights.
    ASSERT_TRUE(banked.solution.AssignBanks(code.get(), banked.ledger, arch, random, 1));
    for (const XBuf& buf : {XBuf(D(0, 1)), XBuf(D(0, 2))}) {
      EXPECT_EQ(std::get<0>(banked.solution.bank_of.at({buf, 0})), Memory::DATA_M);
      EXPECT_GE(banked.BankOf(buf), 4);
      EXPECT_LE(banked.BankOf(buf), 7);
    }
    for (const XBuf& buf : {XBuf(W(0, 1)), XBuf(W(0, 2))}) {
      EXPECT_EQ(std::get<0>(banked.solution.bank_of.at({buf, 0})), Memory::WEIGHT_M);
      EXPECT_GE(banked.BankOf(buf), 2);
      EXPECT_LE(banked.BankOf(buf), 3);
    }
    EXPECT_NE(banked.BankOf(D(0, 1)), banked.BankOf(D(0, 2)));
    EXPECT_NE(banked.BankOf(W(0, 1)), banked.BankOf(W(0, 2)));
  }
  Banked banked{D(0, 1)};
  Random random(arch);
  EXPECT_THROW(banked.solution.AssignBanks(code.get(), banked.ledger, arch, random, -1),
               std::invalid_argument);
  EXPECT_EQ(banked.ledger.incompatible.size(), 1u);  // refused before the rebuild
}

TEST(SolutionBanks, LiveRangesThatOverlapGetDifferentBanks) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(StoreOf(D(0, 1)), Id(0, 3))
      .Add(LoadTileInto(D(0, 3)), Id(0, 4));
  // D1 lives from its load at 0 to the end of its store at 7, and D2 is loaded from 3 to 8, so the
  // two overlap. D3 at 20 to 21 meets neither.
  const Solution::Spans spans = {{Id(0, 1), Span(0, 5)},
                                 {Id(0, 2), Span(3, 8)},
                                 {Id(0, 3), Span(6, 7)},
                                 {Id(0, 4), Span(20, 21)}};
  Banked banked{D(0, 1), D(0, 2), D(0, 3)};
  banked.solution.bank_of[{D(0, 3), 0}] = Bank{Memory::DATA_M, 3};
  ASSERT_TRUE(banked.solution.AssignBanks(code.get(), banked.ledger, spans, Banks(8, 4)));
  EXPECT_EQ(banked.BankOf(D(0, 1)), 1);
  EXPECT_EQ(banked.BankOf(D(0, 2)), 0);
  EXPECT_EQ(banked.BankOf(D(0, 3)), 3);  // alone at its time: no constraint, no new bank
  // With a single data bank the overlapping D1 and D2 can't be kept apart, so the assignment
  // fails.
  EXPECT_FALSE(banked.solution.AssignBanks(code.get(), banked.ledger, spans, Banks(1, 4)));
}

TEST(SolutionBanks, AFixedBufferKeepsItsBank) {
  Solution solution;
  solution.fixed_bank_assignment = {D(0, 1)};
  // The first assignment is allowed since the instance has no bank yet, and repeating the same
  // bank is allowed too. Only a change to another bank, as below, is an internal error.
  solution.AssignBank({D(0, 1), 3}, Bank{Memory::DATA_M, 2});
  solution.AssignBank({D(0, 1), 3}, Bank{Memory::DATA_M, 2});
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] {
        solution.AssignBank({D(0, 1), 3}, Bank{Memory::DATA_M, 1});
      }),
      ::testing::ContainsRegex("new bank assignment of fixed buffer D0.1\\|3 is not allowed"));
}

}  // namespace
}  // namespace ruvo::compile::schedule

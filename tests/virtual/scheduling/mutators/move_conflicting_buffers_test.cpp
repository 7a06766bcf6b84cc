#include "virtual/scheduling/mutators/move_conflicting_buffers.h"

#include <gtest/gtest.h>

#include <tuple>

#include "virtual/scheduling/mutators/partition_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::D;
using compile::testing::W;
using testing::EightConvUnits;
using testing::OutputsUsed;
using testing::PartitionFixture;

// One super convolution of two convolutions: D1.1 in data bank 0, W1.1 and
// W1.2 in weight bank 1, D1.2 in data bank 2.
struct Conflicts : PartitionFixture {
  explicit Conflicts(vyn::Arch arch = EightConvUnits()) : PartitionFixture(arch) {
    sc = AddSuperConv(2, 0);
    conv = super_convs.at(sc).convs[0];
  }
  void Conflict(const buffer::XBuf& buf, Span span = Span(10, 19)) {
    solution.conflicting_buffers.conflicts[{conv, BufInstance{buf, 0}}] = span;
  }
  // One try's candidate; the mutator draws from the partition's source.
  std::optional<Solution> Propose(bool allocation = false) {
    Partition& partition = this->partition ? *this->partition : Build();
    // The bank questions read a replay; one that ran nothing will do.
    if (!partition.has_list_scheduler()) partition.SetListScheduler(partition.NewListScheduler());
    mutator = std::make_unique<MoveConflictingBuffers>(partition, allocation);
    mutator->Init(partition.solution());
    return mutator->Next();
  }
  SuperConvId sc = 0;
  instructions::InstrId conv;
  std::unique_ptr<MoveConflictingBuffers> mutator;
};

TEST(MoveConflictingBuffers, NamesItsForm) {
  Conflicts f;
  Partition& partition = f.Build();
  EXPECT_EQ(MoveConflictingBuffers(partition, false).Name(), "MoveConflictingBuffers<0>");
  EXPECT_EQ(MoveConflictingBuffers(partition, true).Name(), "MoveConflictingBuffers<1>");
}

TEST(MoveConflictingBuffers, MovesTheDrawnInstanceToAnotherBank) {
  Conflicts f;
  f.Conflict(D(1, 1));
  const auto candidate = f.Propose();
  ASSERT_TRUE(candidate.has_value());
  // Window draw, pick, then the third output of seed 5489 over four banks.
  EXPECT_EQ(candidate->bank_of.at({D(1, 1), 0}), (Bank{Memory::DATA_M, 2}));
  EXPECT_EQ(OutputsUsed(f.partition->random()), 3);
  EXPECT_FALSE(f.mutator->Next().has_value());  // one candidate per try
}

TEST(MoveConflictingBuffers, NothingToMove) {
  struct Case {
    const char* name;
    void (*prepare)(Conflicts&);
    int outputs;
  };
  const Case cases[] = {
      {"no conflict", [](Conflicts&) {}, 1},
      {"fixed bank",
       [](Conflicts& f) {
         f.Conflict(D(1, 1));
         f.solution.fixed_bank_assignment.insert(D(1, 1));
       },
       1},
      {"drawn bank holds an incompatible buffer",
       [](Conflicts& f) {
         f.Conflict(D(1, 2));
         f.solution.bank_of[{D(1, 2), 0}] = {Memory::DATA_M, 0};
         f.solution.bank_of[{D(1, 1), 0}] = {Memory::DATA_M, 2};  // the bank drawn
         f.Build().buffer_ledger().AddIncompatible(D(1, 2), D(1, 1));
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conflicts f;
    c.prepare(f);
    EXPECT_FALSE(f.Propose().has_value());
    EXPECT_EQ(OutputsUsed(f.partition->random()), c.outputs);
  }
}

TEST(MoveConflictingBuffers, OneBankMemoryGivesNothingWithoutABankDraw) {
  vyn::Arch arch = EightConvUnits();
  arch.weight_mem_banks = 1;
  Conflicts f(arch);
  f.Conflict(W(1, 1));
  EXPECT_FALSE(f.Propose().has_value());
  EXPECT_EQ(OutputsUsed(f.partition->random()), 2);
}

TEST(MoveConflictingBuffers, AllocationFormDrawsFromTheUnplacedWithoutAWindow) {
  Conflicts f;
  f.Conflict(D(1, 1));
  EXPECT_FALSE(f.Propose(true).has_value());  // nothing went unplaced
  EXPECT_EQ(OutputsUsed(f.partition->random()), 0);
}

}  // namespace
}  // namespace ruvo::compile::schedule

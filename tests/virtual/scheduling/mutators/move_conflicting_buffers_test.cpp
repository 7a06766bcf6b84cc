#include "virtual/scheduling/mutators/move_conflicting_buffers.h"

#include <gtest/gtest.h>

#include <set>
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
  explicit Conflicts(vyn::Arch arch = EightConvUnits(), const char* yaml = "{}")
      : PartitionFixture(arch, yaml) {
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

TEST(MoveConflictingBuffers, AllocationFormMovesTheFirstUnplacedInstance) {
  struct Case {
    const char* name;
    bool first_fixed;
    buffer::XBuf moved;
    int32_t from, to;
  };
  // Pick (index 0 of three or two), then the second output of seed 5489
  // over four banks: 1.
  const Case cases[] = {
      {"the lowest unplaced instance", false, D(1, 1), 0, 1},
      {"the lowest one fixed: the next", true, D(1, 2), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Banks of one word: every written data instance finds its bank full.
    vyn::Arch arch = EightConvUnits();
    arch.data_mem_bank_size = 1;
    Conflicts f(arch, "{consider_allocation: true}");
    f.Conflict(W(1, 1));  // the allocation form looks at no conflict
    if (c.first_fixed) f.solution.fixed_bank_assignment.insert(D(1, 1));
    Partition& partition = f.Build();
    partition.Schedule(partition.solution(), false);
    ASSERT_EQ(partition.list_scheduler().replay_instances(),
              (std::set<BufInstance>{{D(1, 1), 0}, {D(1, 2), 0}, {D(2, 1), 0}}));
    ASSERT_EQ(f.solution.bank_of.at({c.moved, 0}), (Bank{Memory::DATA_M, c.from}));

    const auto candidate = f.Propose(true);
    ASSERT_TRUE(candidate.has_value());
    EXPECT_EQ(OutputsUsed(partition.random()), 2);  // no window draw
    auto expected = f.solution.bank_of;
    expected[{c.moved, 0}] = {Memory::DATA_M, c.to};
    EXPECT_EQ(candidate->bank_of, expected);
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

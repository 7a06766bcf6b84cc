/*
 * Checks a mutator that gives a buffer involved in a bank conflict a second instance in another
 * bank. A test records conflicts in the solution, and Propose then runs one try and returns the
 * candidate, if there is one. The number of random outputs used shows how far a try got: one for
 * the window, one for the pick and one for the bank.
 */
#include "virtual/scheduling/mutators/duplicate_conflicting_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "virtual/scheduling/mutators/partition_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::A;
using compile::testing::D;
using compile::testing::W;
using instructions::InterconnectType;
using testing::EightConvUnits;
using testing::OutputsUsed;
using testing::PartitionFixture;
using Ids = std::vector<BufInstance::Id>;

// Two convolutions reading D1.1 / W1.1 and D1.2 / W1.2; D1.1 sits in data
// bank 0. The candidate of one try, drawn from a fresh source.
struct Duplicates : PartitionFixture {
  explicit Duplicates(const char* yaml = "{}") : PartitionFixture(EightConvUnits(), yaml) {
    sc = AddSuperConv(2, 0);
  }
  void Conflict(const buffer::XBuf& buf) {
    const auto conv = super_convs.at(sc).convs[0];
    solution.conflicting_buffers.conflicts[{conv, BufInstance{buf, 0}}] = Span(10, 19);
  }
  std::optional<Solution> Propose() {
    // A case may already have built the partition to write to its buffer ledger. Building again
    // here would lose that entry, so an existing partition is kept.
    Partition& partition = this->partition ? *this->partition : Build();
    // The bank questions read a replay; one that ran nothing will do.
    partition.SetListScheduler(partition.NewListScheduler());
    DuplicateConflictingBuffers mutator(partition);
    mutator.Init(partition.solution());
    auto candidate = mutator.Next();
    EXPECT_FALSE(mutator.Next().has_value());
    return candidate;
  }
  SuperConvId sc = 0;
};

TEST(DuplicateConflictingBuffers, AddsADuplicateWithTheNextIdInADrawnBank) {
  Duplicates f;
  f.Conflict(D(1, 1));
  // Taking id 1 beforehand shows that the new instance gets its id from the shared counter, here
  // 2, and not from the number of instances the buffer has.
  f.instances.Next();  // ids 1 went elsewhere
  const auto candidate = f.Propose();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->instances_of.at(D(1, 1)), (Ids{0, 2}));
  // Window draw, pick, then the third output of seed 5489 over four banks.
  EXPECT_EQ(candidate->bank_of.at({D(1, 1), 2}), (Bank{Memory::DATA_M, 2}));
  EXPECT_EQ(candidate->bank_of.at({D(1, 1), 0}), (Bank{Memory::DATA_M, 0}));
  EXPECT_EQ(OutputsUsed(f.partition->random()), 3);
  EXPECT_EQ(DuplicateConflictingBuffers(*f.partition).Name(), "DuplicateConflictingBuffers");
}

TEST(DuplicateConflictingBuffers, BuffersTiedByAGroupComeInAscendingOrder) {
  // A conflict on W1.1, read in a group with D1.1 and D1.2: the data
  // buffers come first.
  Duplicates f;
  f.Conflict(W(1, 1));
  // Group 1 holds both convolutions, and W1.1 is tied to it. The conflict on W1.1 therefore brings
  // in the buffers they read, and D1.1, the lowest, is the one duplicated while W1.1 keeps its
  // single instance.
  f.solution.interconnect_groups[1] = {1, InterconnectType::WideInput, f.super_convs.at(f.sc).convs};
  f.solution.interconnect_groups_of_buffer[W(1, 1)] = {1};
  const auto candidate = f.Propose();
  ASSERT_TRUE(candidate.has_value());
  EXPECT_EQ(candidate->instances_of.at(D(1, 1)), (Ids{0, 1}));
  EXPECT_EQ(candidate->instances_of.at(W(1, 1)), (Ids{0}));
}

TEST(DuplicateConflictingBuffers, NoDuplicateBeyondTheBoundsOrForOtherWriters) {
  struct Case {
    const char* name;
    const char* yaml;
    void (*prepare)(Duplicates&);
    int outputs;
  };
  // One output means that nothing was left to pick from after the window draw, two that the picked
  // buffer was refused before a bank was drawn, and three that the try was given up after the bank
  // draw. The limits of 1, 0 and -5 all fall in the last group.
  const Case cases[] = {
      {"no conflict", "{}", [](Duplicates&) {}, 1},
      {"fixed bank",
       "{}",
       [](Duplicates& f) {
         f.Conflict(D(1, 1));
         f.solution.fixed_bank_assignment.insert(D(1, 1));
       },
       1},
      {"num_data_targets instances already",
       "{}",
       [](Duplicates& f) {
         f.Conflict(D(1, 1));
         f.solution.instances_of[D(1, 1)] = {0, 9};
         f.solution.bank_of[{D(1, 1), 9}] = {Memory::DATA_M, 3};
       },
       1},
      {"max_data_duplication 1", "max_data_duplication: 1",
       [](Duplicates& f) { f.Conflict(D(1, 1)); }, 3},
      {"max_data_duplication 0", "max_data_duplication: 0",
       [](Duplicates& f) { f.Conflict(D(1, 1)); }, 3},
      {"negative max_data_duplication", "max_data_duplication: -5",
       [](Duplicates& f) { f.Conflict(D(1, 1)); }, 3},
      {"written by a convolution", "{}",
       [](Duplicates& f) {
         f.Conflict(A(1, 2));  // where the chain accumulates
         f.solution.bank_of[{A(1, 2), 0}] = {Memory::ACC_M, 0};
         f.solution.instances_of[A(1, 2)] = {0};
       },
       2},
      {"drawn bank holds an incompatible buffer", "{}",
       [](Duplicates& f) {
         f.Conflict(D(1, 1));
         // The third output draws bank 2, so D1.2 is put there and marked as incompatible with
         // D1.1. The bank is set before Build, and Propose then uses that same partition.
         f.solution.bank_of[{D(1, 2), 0}] = {Memory::DATA_M, 2};  // the bank drawn
         f.Build().buffer_ledger().AddIncompatible(D(1, 1), D(1, 2));
       },
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Duplicates f(c.yaml);
    c.prepare(f);
    EXPECT_FALSE(f.Propose().has_value());
    EXPECT_EQ(OutputsUsed(f.partition->random()), c.outputs);
    // Id 0 went to the first instances, so 1 must still be the next one: a refused try may not use
    // up an id.
    EXPECT_EQ(f.instances.Next(), 1u);  // no id was taken
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

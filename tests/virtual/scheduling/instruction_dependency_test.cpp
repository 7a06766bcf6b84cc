/*
 * Builds small codes by hand and checks which instructions must wait for which, as two maps of id
 * sets: dependencies (whom an instruction waits for) and dependants (who waits for it). The sets
 * are computed in the constructor from the code, its def-use graph and the super-convolution
 * tables, so a test prepares all of these first and then reads the finished maps. The later tests
 * break the tables on purpose and check how construction fails.
 */
#include "virtual/scheduling/instruction_dependency.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using testing::A;
using testing::ActInto;
using testing::CodeBuilder;
using testing::ConvInto;
using testing::D;
using testing::Id;
using testing::LoadTileInto;
using testing::StoreOf;
using IdSet = std::set<InstrId>;
namespace ins = instructions;

// The super-convolution tables of a code whose convolutions all form super
// convolution 1, with the given acts.
struct SuperConvs {
  SuperConvs(const std::vector<InstrId>& convs, const std::vector<InstrId>& acts) {
    table[1] = SuperConv{1, Module::CONVOLUTION, convs, acts, 0};
    // The hash table needs its empty key before the first insertion, and InstrId{0} can then no
    // longer be used as a key; the tests number their instructions from 0.1.
    traits.set_empty_key(InstrId{0});
    for (const InstrId conv : convs) traits[conv] = CompTraits{1};
    for (const InstrId act : acts) traits[act] = CompTraits{1};
  }
  SuperConvTable table;
  CompTraitsTable traits;
};

// The set under id; a missing entry fails the test.
IdSet Entry(const InstructionDependency::Sets& sets, InstrId id) {
  const auto it = sets.find(id);
  if (it == sets.end()) {
    // ADD_FAILURE records the failure without stopping the test. Without it, a missing entry would
    // look the same as an entry with an empty set.
    ADD_FAILURE() << "no entry for " << id;
    return {};
  }
  return it->second;
}

struct Dependencies {
  Dependencies(const CodeBuilder& code, const SuperConvs& super_convs)
      : def_use(code.get()),
        sets(code.get(), def_use, super_convs.table, super_convs.traits) {}
  // Members are initialised in the order they are declared, so def_use has to stand before sets,
  // whose constructor takes it as an argument.
  DefUseGraph def_use;
  InstructionDependency sets;
};

TEST(InstructionDependency, EmptyCodeHasNoEntries) {
  const CodeBuilder code;
  const Dependencies deps(code, SuperConvs({}, {}));
  EXPECT_TRUE(deps.sets.dependencies.empty());
  EXPECT_TRUE(deps.sets.dependants.empty());
}

TEST(InstructionDependency, AMergeIsTransparent) {
  // L -> K -> A writes a sub-tile of the merge M, whose tile S stores.
  ins::MergeSubTiles merge;
  merge.dest_buf = D(0, 3);
  merge.inputs = {D(0, 2)};
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ActInto(D(0, 2), A(0, 1)), Id(0, 3))
      .Add(merge, Id(0, 4))
      .Add(StoreOf(D(0, 3)), Id(0, 5));
  const Dependencies deps(code, SuperConvs({Id(0, 2)}, {Id(0, 3)}));
  const auto& dependencies = deps.sets.dependencies;
  const auto& dependants = deps.sets.dependants;

  EXPECT_EQ(Entry(dependencies, Id(0, 1)), IdSet{});
  EXPECT_EQ(Entry(dependencies, Id(0, 2)), IdSet{Id(0, 1)});
  EXPECT_EQ(Entry(dependencies, Id(0, 3)), IdSet{Id(0, 2)});
  EXPECT_EQ(dependencies.count(Id(0, 4)), 0u);
  // The store reads D3, which the merge writes from D2, so the search goes on past the merge to
  // the act 0.3 that wrote D2. The merge itself has no entry in dependencies, yet it does have an
  // empty one in dependants.
  EXPECT_EQ(Entry(dependencies, Id(0, 5)), IdSet{Id(0, 3)});
  EXPECT_EQ(Entry(dependants, Id(0, 3)), IdSet{Id(0, 5)});
  EXPECT_EQ(Entry(dependants, Id(0, 4)), IdSet{});
  EXPECT_EQ(Entry(dependants, Id(0, 5)), IdSet{});
}

template <class Conv>
void ExpectTheActWaitsForTheWholeChain() {
  // K1, K2, K3 accumulate into one result that R reads.
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto<Conv>(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ConvInto<Conv>(A(0, 2), D(0, 1), A(0, 1)), Id(0, 3))
      .Add(ConvInto<Conv>(A(0, 3), D(0, 1), A(0, 2)), Id(0, 4))
      .Add(ActInto(D(0, 2), A(0, 3)), Id(0, 5));
  const Dependencies deps(code, SuperConvs({Id(0, 2), Id(0, 3), Id(0, 4)}, {Id(0, 5)}));
  const auto& dependencies = deps.sets.dependencies;
  const auto& dependants = deps.sets.dependants;

  // The act reads A3, written by 0.4 alone; 0.2 and 0.3 get into the set because they belong to
  // the same super convolution.
  EXPECT_EQ(Entry(dependencies, Id(0, 5)), (IdSet{Id(0, 2), Id(0, 3), Id(0, 4)}));
  for (const InstrId conv : {Id(0, 2), Id(0, 3), Id(0, 4)}) {
    SCOPED_TRACE(ins::to_string(conv));
    // 0.3 reads A1 from 0.2, and 0.4 reads A2 from 0.3, but accumulating makes no dependency
    // between convolutions: the tile load is all they wait for.
    EXPECT_EQ(Entry(dependencies, conv), IdSet{Id(0, 1)});
    EXPECT_EQ(Entry(dependants, conv), IdSet{Id(0, 5)});
  }
  EXPECT_EQ(Entry(dependants, Id(0, 1)), (IdSet{Id(0, 2), Id(0, 3), Id(0, 4)}));
}

TEST(InstructionDependency, AnActWaitsForEveryConvolutionOfItsSuperConvolution) {
  ExpectTheActWaitsForTheWholeChain<ins::Convolution>();
  ExpectTheActWaitsForTheWholeChain<ins::DWConvolution>();
}

TEST(InstructionDependency, AConvolutionWithoutTraitsIsNamed) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ActInto(D(0, 2), A(0, 1)), Id(0, 3));
  SuperConvs super_convs({}, {});
  const DefUseGraph def_use(code.get());
  try {
    InstructionDependency(code.get(), def_use, super_convs.table, super_convs.traits);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "no CompTraits for convolution 0.2");
  }
  // Now the convolution has traits, but they name super convolution 4, which the empty table does
  // not hold, so the second lookup fails instead of the first.
  super_convs.traits[Id(0, 2)] = CompTraits{4};
  EXPECT_THROW(InstructionDependency(code.get(), def_use, super_convs.table, super_convs.traits),
               std::out_of_range);
}

TEST(InstructionDependency, ASuperConvolutionWithoutActsIsAnInternalError) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ActInto(D(0, 2), A(0, 1)), Id(0, 3));
  // The traits lead from 0.2 to super convolution 1, which exists but lists no act. The lookups
  // therefore succeed and the check on the number of acts is what fails.
  const SuperConvs super_convs({Id(0, 2)}, {});
  const DefUseGraph def_use(code.get());
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                InstructionDependency(code.get(), def_use, super_convs.table, super_convs.traits);
              }),
              ::testing::ContainsRegex(
                  "Check failed: super_conv_.at\\(super_id\\).acts.size\\(\\) > 0 \\(0 vs. 0\\)"));
}

}  // namespace
}  // namespace ruvo::compile::schedule

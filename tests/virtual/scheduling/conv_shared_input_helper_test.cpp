/*
 * Checks how convolutions reading the same weights are put into interconnect groups, one candidate
 * at a time, with a replay that may refuse it. SharedWeights builds the code, places convolution
 * 0.n on a chosen unit and supplies the replay, which records the groups it is shown. Run makes a
 * new graph and helper for a call and returns the resulting solution, which GroupsOf turns into a
 * plain map while checking that its two group tables agree. The last test looks instead at what
 * constructing a helper does to the caller's graph.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "support/refusal.h"
#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/conv_shared_input_helper.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::W;
using instructions::InstrId;
using instructions::InterconnectType;
using Groups = std::map<InterconnectGroupId, std::vector<InstrId>>;

InstructionDependency::Sets NoDependencies() {
  InstructionDependency::Sets sets;
  // The table needs its empty key before it is used, so it is set before the table is handed out.
  sets.set_empty_key(InstrId{0});
  return sets;
}

// Convolutions 0.1 .. 0.n (after their loads) reading W1 with one geometry, each its own data
// unless `data` names the data buffer of each, on the convolution units
// given (chains of four), and a replay that records the group ids it saw
// and refuses candidates holding reject.
struct SharedWeights {
  CodeBuilder code;
  Solution solution;
  BufferLedger ledger;
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  InstructionDependency::Sets dependencies = NoDependencies();
  SuperConvTable super_conv;
  CompTraitsTable comp_traits;
  // One entry per replay, refused ones included: the ids of the groups in the solution tried.
  std::vector<std::vector<InterconnectGroupId>> replays;
  // The convolutions are numbered from 0.1, so the default matches no member and nothing is
  // refused.
  InstrId reject{0};

  // Entry n - 1 of each list belongs to convolution 0.n, so data, when given, must be at least as
  // long as units. Units {0, 1, 1} with data {1, 1, 3} let 0.1 and 0.2 read D1 on units 0 and 1,
  // and 0.3 read D3 on unit 1.
  explicit SharedWeights(std::vector<int32_t> units, std::vector<uint32_t> data = {}) {
    if (data.empty()) {
      for (uint32_t n = 1; n <= units.size(); ++n) data.push_back(n);
    }
    comp_traits.set_empty_key(InstrId{0});
    code.Add(compile::testing::LoadWeightInto(W(0, 1)), Id(0, 100));
    for (uint32_t n = 1; n <= units.size(); ++n) {
      code.Add(compile::testing::LoadTileInto(D(0, n)), Id(0, 100 + n));
    }
    for (uint32_t n = 1; n <= units.size(); ++n) {
      auto conv = ConvInto(A(0, n), D(0, data[n - 1]));
      conv.weight_buf = W(0, 1);
      code.Add(conv, Id(0, n));
      solution.non_conv_unit_of[Id(0, n)] = Unit{Module::CONVOLUTION, units[n - 1]};
    }
    solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
    // This comes last because the ledger is filled from the code as it stands.
    ledger.Populate(code.get());
  }
  // Graph and helper are built anew here, so a change to arch, solution or tables takes effect at
  // the next call, while replays keeps growing across calls.
  Solution Run(const std::function<Solution(const ConvolutionSharedInputHelper&)>& call) {
    InstructionGraph graph(code.get(), dependencies, false, false);
    const ConvolutionSharedInputHelper helper(
        code.get(), arch, ledger,
        [this](const Solution& s) {
          // The ids are recorded before the throw, so a refused candidate can be seen in replays
          // too.
          std::vector<InterconnectGroupId> seen;
          for (const auto& [id, group] : s.interconnect_groups) seen.push_back(id);
          replays.push_back(seen);
          if (s.interconnect_group_of.contains(reject)) throw std::logic_error("no schedule");
        },
        graph, super_conv, comp_traits);
    return call(helper);
  }
  Solution Parallelize(const ConvolutionSharedInputHelper::Sets& sets) {
    return Run([&](const auto& helper) {
      return helper.ParallelizeAllOf(solution, sets, "weight", InterconnectType::SharedWeight);
    });
  }
};

Groups GroupsOf(const Solution& s) {
  Groups groups;
  for (const auto& [id, group] : s.interconnect_groups) {
    EXPECT_EQ(group.id, id);
    EXPECT_EQ(group.type, InterconnectType::SharedWeight);
    for (const InstrId conv : group.convs) EXPECT_EQ(s.interconnect_group_of.at(conv), id);
    groups[id] = group.convs;
  }
  size_t members = 0;
  for (const auto& entry : groups) members += entry.second.size();
  // The loop above found each listed member in the map; equal counts then rule out entries left
  // behind by a dropped group.
  EXPECT_EQ(s.interconnect_group_of.size(), members);
  return groups;
}

TEST(ConvolutionSharedInputHelper, SixOnUnitsZeroToFiveMakeOneGroupOfTheFirstChain) {
  SharedWeights s({0, 1, 2, 3, 4, 5});
  const Solution result = s.Run([&](const auto& h) { return h.ParallelizeAllSharedWeights(s.solution); });
  // With chains of four, units 0 to 3 form one chain and units 4 and 5 belong to the next, so 0.5
  // and 0.6 stay ungrouped.
  EXPECT_EQ(GroupsOf(result), (Groups{{1, {Id(0, 1), Id(0, 2), Id(0, 3), Id(0, 4)}}}));
  EXPECT_EQ(s.replays, (std::vector<std::vector<InterconnectGroupId>>{{1}}));
  EXPECT_TRUE(s.solution.interconnect_groups.empty());  // the input stays as it was

  // Each reads its own data buffer: no shared-data set, no replay.
  const Solution same = s.Run([&](const auto& h) { return h.ParallelizeAllSharedDatas(result); });
  EXPECT_EQ(GroupsOf(same), GroupsOf(result));
  EXPECT_EQ(s.replays.size(), 1u);
}

TEST(ConvolutionSharedInputHelper, MembersThatCannotJoinAreSkipped) {
  struct Case {
    const char* name;
    std::vector<int32_t> units;  // of 0.1, 0.2, ...
    bool second_grouped;         // 0.2 already in group 50
    Groups want;
    std::vector<uint32_t> data = {};  // of 0.1, 0.2, ...; 0.n reads Dn when empty
  };
  // Members are tried in list order and a skipped one is not tried again: on units 0, 2, 1,
  // convolution 0.2 stays out even after 0.3 has joined on unit 1. On units 0, 1, 4 the set ends
  // with a skipped member and no group results, although units 0 and 1 are neighbours.
  const Case kCases[] = {
      {"same unit as a selected one", {0, 0, 1}, false, {{1, {Id(0, 1), Id(0, 3)}}}},
      {"not next to a selected one", {0, 2, 1}, false, {{1, {Id(0, 1), Id(0, 3)}}}},
      {"already grouped", {0, 1, 1}, true, {{1, {Id(0, 1), Id(0, 3)}}, {50, {Id(0, 2)}}}},
      {"skipped last member", {0, 1, 4}, false, {}},
      {"one at a time", {0, 2, 4}, false, {}},
      // The chain would read one weight block and one tile for both.
      {"reads the data of a selected one", {0, 1, 1}, false, {{1, {Id(0, 1), Id(0, 3)}}}, {1, 1, 3}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedWeights s(c.units, c.data);
    if (c.second_grouped) {
      // Id 50 stays clear of the ids drawn from 1 on. Both tables are filled because GroupsOf
      // expects them to agree.
      s.solution.interconnect_groups[50] = {50, InterconnectType::SharedWeight, {Id(0, 2)}};
      s.solution.interconnect_group_of[Id(0, 2)] = 50;
    }
    const Solution result = s.Parallelize({{Id(0, 1), Id(0, 2), Id(0, 3)}});
    EXPECT_EQ(GroupsOf(result), c.want);
    // A replay happens only for a new group, so the one set up beforehand is taken off.
    EXPECT_EQ(s.replays.size(), c.want.size() - (c.second_grouped ? 1 : 0));
  }
}

TEST(ConvolutionSharedInputHelper, ARejectedReplayRestoresTheGroupsAndKeepsItsIds) {
  SharedWeights s({0, 1, 2, 3, 4, 5});
  s.reject = Id(0, 3);
  // The pairs sit on units 0 and 1, 2 and 3, 4 and 5, so each could form a group, and only the
  // refusal of 0.3 drops the second.
  const Solution result =
      s.Parallelize({{Id(0, 1), Id(0, 2)}, {Id(0, 3), Id(0, 4)}, {Id(0, 5), Id(0, 6)}});
  EXPECT_EQ(GroupsOf(result), (Groups{{1, {Id(0, 1), Id(0, 2)}}, {3, {Id(0, 5), Id(0, 6)}}}));
  // Group 2 was replayed and dropped; the third candidate holds 1 and 3.
  EXPECT_EQ(s.replays, (std::vector<std::vector<InterconnectGroupId>>{{1}, {1, 2}, {1, 3}}));
  // The solution holds the generator by shared pointer, so the draws made during the call show
  // here: 1, 2 and 3 are used up, the refused 2 among them.
  EXPECT_EQ(s.solution.interconnect_group_id_gen->Next(), 4u);
}

TEST(ConvolutionSharedInputHelper, RefusesWhatItCannotGroup) {
  {
    SharedWeights s({0, 1});
    s.solution.non_conv_unit_of.erase(Id(0, 2));
    EXPECT_THROW(s.Parallelize({{Id(0, 1), Id(0, 2)}}), std::out_of_range);
  }
  {
    SharedWeights s({0, 1});
    s.solution.interconnect_group_id_gen.reset();
    EXPECT_THROW(s.Parallelize({{Id(0, 1), Id(0, 2)}}), std::logic_error);
    // A set of one forms no group, so the absent generator is not needed.
    EXPECT_NO_THROW(s.Parallelize({{Id(0, 1)}}));  // nothing to draw
  }
  {
    SharedWeights s({0, 1});
    s.arch.reduction_chain_length = 0;
    // The chain length is checked even when there are no sets to group.
    EXPECT_THROW(s.Parallelize({}), std::invalid_argument);
  }
}

TEST(ConvolutionSharedInputHelper, MembersOnUnitsOfTwoKinds) {
  SharedWeights s({0, 1});
  // Unit numbers 0 and 1 would be neighbours, so the kind of unit is all that stands in the way.
  s.solution.non_conv_unit_of[Id(0, 2)] = Unit{Module::DW_CONVOLUTION, 1};
  EXPECT_THAT(
      ::ruvo::testing::InternalErrorOf([&] {
        s.Parallelize({{Id(0, 1), Id(0, 2)}});
      }),
      ::testing::ContainsRegex(
          "solution.non_conv_unit_of.at\\(a\\).type == solution.non_conv_unit_of.at\\(b\\).type"));
}

// A super convolution of 0.1 and 0.2 (0.2 adds into 0.1's sums) is stood for
// by 0.2 in the caller's graph: 0.1 keeps no successor.
TEST(ConvolutionSharedInputHelper, SuperConvolutionsAreMergedIntoTheirLastConvolution) {
  SharedWeights s({0, 1});
  CodeBuilder code;
  code.Add(compile::testing::LoadTileInto(D(0, 1)), Id(0, 10))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 1)).Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 2));
  s.super_conv[1] = SuperConv{1, Module::CONVOLUTION, {Id(0, 1), Id(0, 2)}, {}, 0};
  s.comp_traits[Id(0, 1)] = CompTraits{1};
  s.comp_traits[Id(0, 2)] = CompTraits{1};
  s.ledger.Populate(code.get());
  InstructionGraph graph(code.get(), s.dependencies, false, false);
  // 0.2 reads A1 as its acc, which makes it the successor of 0.1 before the merge.
  EXPECT_EQ(graph.SuccessorsOf(Id(0, 1)), std::set<InstrId>{Id(0, 2)});
  // The constructor changes the graph it is given, so a caller that still needs the unmerged edges
  // must read them first. No group is tried here, hence the empty replay.
  const ConvolutionSharedInputHelper helper(code.get(), s.arch, s.ledger, [](const Solution&) {},
                                            graph, s.super_conv, s.comp_traits);
  EXPECT_TRUE(graph.SuccessorsOf(Id(0, 1)).empty());
}

}  // namespace
}  // namespace ruvo::compile::schedule

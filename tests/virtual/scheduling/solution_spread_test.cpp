/*
 * Exercises Solution::Spread, which splits the convolutions of one super convolution into
 * interconnect groups of up to k members on neighbouring units, together with Groupable,
 * WideKernelModeConvs, ClearSpread and CheckInterconnectGroups. SuperConvOf supplies the code and
 * a solution holding super convolution 1. A spread writes several tables that must agree: the
 * groups, the group of each convolution, the followers, the groups of each buffer, the units and
 * the k used. The tests compare these tables after spreading, clearing and spreading again, and
 * damage them on purpose to see the check or the spread refuse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include "config/scheduler_config.h"
#include "support/refusal.h"
#include "support/test_arch.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/solution.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::D;
using compile::testing::Id;
using instructions::InstrId;
using instructions::InterconnectType;
using Ids = std::vector<InstrId>;

SchedulerConfig SpreadConfig(const char* yaml) {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load(yaml));
  return config;
}

// Convolutions are counted from 0 here but instruction ids from 1, so c0 is 0.1 and c3 is 0.4.
InstrId C(uint32_t i) { return Id(0, i + 1); }

// Super convolution 1 of n convolutions c0 .. c(n-1) on unit U = conv 5;
// the first `shared` of them read D1, each other one a data buffer of its
// own; `change` alters c(at).
struct SuperConvOf {
  CodeBuilder code;
  Solution solution;
  BufferLedger ledger;
  vyn::Arch arch = vyn::testing_arch::SmallArch();

  // The defaults give n convolutions that share no buffer, and a change without a position alters
  // c0.
  explicit SuperConvOf(uint32_t n, uint32_t shared = 0,
                       void (*change)(instructions::Convolution&) = nullptr, uint32_t at = 0) {
    for (uint32_t i = 0; i < n; ++i) {
      // Own buffers start at D2, so none collides with the shared D1: with shared = 2, c0 and c1
      // read D1, c2 reads D4 and c3 reads D5.
      auto conv = testing::ConvInto(A(0, i + 1), D(0, i < shared ? 1 : i + 2));
      if (i == at && change != nullptr) change(conv);
      code.Add(conv, C(i));
      solution.super_conv_order[1].push_back(C(i));
    }
    solution.super_conv_unit_of[1] = Unit{Module::CONVOLUTION, 5};
    // Spread throws without a generator, and a default Solution has none.
    solution.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  }

  // Each call uses a fresh Random, so a repeated spread does not depend on earlier draws. The
  // result reports success, not whether a group was formed.
  bool Spread(int32_t k, const SchedulerConfig& config) {
    Random random(arch);
    return solution.Spread(1, k, code.get(), ledger, arch, config, random, false);
  }

  // Lists the groups in the iteration order of interconnect_groups. Expected lists are written in
  // the order of forming, with the leader first in each group.
  std::vector<Ids> Groups() const {
    std::vector<Ids> groups;
    for (const auto& [id, group] : solution.interconnect_groups) groups.push_back(group.convs);
    return groups;
  }
};

// Groups are cut from the end of the order, so the last convolution leads the first group.
TEST(Spread, GroupsFromTheLastConvolutionOnNeighbouringUnits) {
  struct Case {
    uint32_t n;
    int32_t k;
    std::vector<Ids> groups;
    Ids ungrouped;
  };
  // A group needs two members, which shapes the remainders. Four by 3 becomes 2 + 2 since 3 + 1
  // would strand one, and 7 by 3 becomes 3 + 2 + 2. Three by 2 cannot avoid a single one, so c0
  // stays ungrouped.
  const Case cases[] = {
      {4, 2, {{C(3), C(2)}, {C(1), C(0)}}, {}},
      {3, 2, {{C(2), C(1)}}, {C(0)}},
      {4, 3, {{C(3), C(2)}, {C(1), C(0)}}, {}},
      {5, 3, {{C(4), C(3), C(2)}, {C(1), C(0)}}, {}},
      {7, 3, {{C(6), C(5), C(4)}, {C(3), C(2)}, {C(1), C(0)}}, {}},
  };
  const SchedulerConfig config = SpreadConfig("wide_input_mode: true");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Text(c.n) + " by " + testing::Text(c.k));
    SuperConvOf sc(c.n);
    ASSERT_TRUE(sc.Spread(c.k, config));
    EXPECT_EQ(sc.Groups(), c.groups);
    std::set<InstrId> followers;
    for (const auto& group : c.groups) {
      for (size_t i = 0; i < group.size(); ++i) {
        // The leader keeps unit 5 and each follower sits one lower. Every group starts at 5 again:
        // for 4 by 2, c3 and c1 are on 5, c2 and c0 on 4.
        EXPECT_EQ(sc.solution.non_conv_unit_of[group[i]],
                  (Unit{Module::CONVOLUTION, 5 - static_cast<int32_t>(i)}));
        if (i > 0) followers.insert(group[i]);
      }
    }
    EXPECT_EQ(sc.solution.interconnect_followers, followers);
    // A convolution left over gets neither a group nor a unit entry of its own.
    for (const InstrId conv : c.ungrouped) {
      EXPECT_FALSE(sc.solution.interconnect_group_of.contains(conv));
      EXPECT_EQ(sc.solution.non_conv_unit_of.count(conv), 0u);
    }
    // The k asked for is recorded, even where no group reaches it, as for 4 by 3.
    EXPECT_EQ(sc.solution.spread_super_convs.at(1), c.k);
    EXPECT_EQ(sc.solution.interconnect_groups.begin()->second.type, InterconnectType::WideInput);
    // Each group is listed under the buffers its convolutions read.
    const auto first_group = sc.solution.interconnect_groups.begin()->first;
    // The last convolution, c(n-1), reads D(n+1) and belongs to the first group formed, so that
    // buffer lists just this group.
    EXPECT_EQ(sc.solution.interconnect_groups_of_buffer.at(D(0, c.n + 1)),
              std::set<InterconnectGroupId>{first_group});
    sc.solution.CheckInterconnectGroups(1);
  }
}

// Declining is not a failure: Spread returns true and leaves the group tables empty.
TEST(Spread, LeavesSomeSuperConvolutionsAlone) {
  const SchedulerConfig input = SpreadConfig("wide_input_mode: true");
  struct Case {
    const char* name;
    void (*first)(instructions::Convolution&);
  };
  const Case cases[] = {
      {"small channel", [](instructions::Convolution& c) { c.is_small = true; }},
      {"dilated", [](instructions::Convolution& c) { c.dil_w = 2; }},
      {"transposed", [](instructions::Convolution& c) { c.is_transposed = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only c0 is altered, so a single unsuitable convolution keeps the whole super convolution
    // from being spread.
    SuperConvOf sc(4, 0, c.first);
    EXPECT_TRUE(sc.Spread(2, input));
    EXPECT_TRUE(sc.solution.interconnect_groups.empty());
    EXPECT_TRUE(sc.solution.spread_super_convs.empty());
  }
  SuperConvOf modes_off(4);
  EXPECT_TRUE(modes_off.Spread(2, SpreadConfig("{}")));
  EXPECT_TRUE(modes_off.solution.spread_super_convs.empty());
  SuperConvOf k_one(4);
  EXPECT_TRUE(k_one.Spread(1, input));
  EXPECT_TRUE(k_one.solution.interconnect_groups.empty());

  SuperConvOf no_generator(4);
  no_generator.solution.interconnect_group_id_gen.reset();
  EXPECT_EQ(ruvo::testing::RefusalOf<std::logic_error>([&] { no_generator.Spread(2, input); }),
            "Spread needs an interconnect-group id generator");
  // The refusal must come before any unit is assigned, or a caller that catches it would hold a
  // half-spread solution.
  EXPECT_TRUE(no_generator.solution.non_conv_unit_of.empty());
}

// Spreading offers only what a spread can group: an offer Spread declines
// comes back in every pass.
TEST(Spread, GroupableOnlyWhereSpreadGroups) {
  const auto transposed = [](instructions::Convolution& c) { c.is_transposed = true; };
  struct Case {
    const char* name;
    const char* modes;
    SuperConvOf sc;
    bool groupable;
  };
  Case cases[] = {
      {"wide kernel parts", "wide_kernel_mode: true", SuperConvOf(3, 3), true},
      {"parts reading other data", "wide_kernel_mode: true", SuperConvOf(3), false},
      {"wide kernel parts, the last transposed", "wide_kernel_mode: true", SuperConvOf(3, 3, transposed, 2), false},
      {"alike readers, the second transposed", "wide_input_mode: true", SuperConvOf(3, 0, transposed, 1), false},
      {"one convolution", "wide_kernel_mode: true", SuperConvOf(1, 1), false},
  };
  // Groupable is asked before Spread touches the solution, and its answer must match whether a
  // spread is then recorded. The cases are not const because Spread changes them.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sc.solution.Groupable(1, c.sc.code.get(), SpreadConfig(c.modes)), c.groupable);
    ASSERT_TRUE(c.sc.Spread(3, SpreadConfig(c.modes)));
    EXPECT_EQ(c.sc.solution.spread_super_convs.count(1), c.groupable ? 1u : 0u);
  }
}

// Here the recorded value is the cut one: k = 5 on three convolutions is stored as 3.
TEST(Spread, KIsCutToTheSuperConvolution) {
  SuperConvOf sc(3);
  ASSERT_TRUE(sc.Spread(5, SpreadConfig("wide_input_mode: true")));
  EXPECT_EQ(sc.solution.spread_super_convs.at(1), 3);
  EXPECT_EQ(sc.Groups(), (std::vector<Ids>{{C(2), C(1), C(0)}}));
}

// Wide-kernel groups take the convolutions at the front that read the same buffer; the rest are
// then grouped as wide input, from the end.
TEST(Spread, WideKernelGroupsTheLeadingReadersOfOneBuffer) {
  const SchedulerConfig both = SpreadConfig("{wide_input_mode: true, wide_kernel_mode: true}");
  SuperConvOf three_shared(5, 3);
  EXPECT_EQ(three_shared.solution.WideKernelModeConvs(1, three_shared.code.get(), both), 3u);
  ASSERT_TRUE(three_shared.Spread(2, both));  // m = 3 > k: no wide-kernel group
  // c0 to c2 stay ungrouped. They are not cut to two, nor passed on to the wide-input groups.
  EXPECT_EQ(three_shared.Groups(), (std::vector<Ids>{{C(4), C(3)}}));

  // Two leading readers fit k = 2, so {c1, c0} is formed first and holds the lowest group id.
  SuperConvOf two_shared(4, 2);
  ASSERT_TRUE(two_shared.Spread(2, both));
  EXPECT_EQ(two_shared.Groups(), (std::vector<Ids>{{C(1), C(0)}, {C(3), C(2)}}));
  EXPECT_EQ(two_shared.solution.interconnect_groups.begin()->second.type,
            InterconnectType::WideKernel);
  // The same readers count as 0 when wide_kernel_mode is not switched on.
  EXPECT_EQ(two_shared.solution.WideKernelModeConvs(1, two_shared.code.get(),
                                                    SpreadConfig("wide_input_mode: true")),
            0u);
  // Only c0 reads D1 here, and a single reader makes no wide-kernel group.
  SuperConvOf none_shared(4, 1);
  EXPECT_EQ(none_shared.solution.WideKernelModeConvs(1, none_shared.code.get(), both), 0u);
}

TEST(Spread, ClearingAndSpreadingAgainRebuildsUnderNewIds) {
  const SchedulerConfig input = SpreadConfig("wide_input_mode: true");
  SuperConvOf sc(4);
  ASSERT_TRUE(sc.Spread(2, input));
  Random random(sc.arch);
  sc.solution.ClearSpread(1, sc.code.get(), sc.ledger, sc.arch, random, false);
  EXPECT_TRUE(sc.solution.interconnect_groups.empty());
  EXPECT_TRUE(sc.solution.interconnect_group_of.empty());
  EXPECT_TRUE(sc.solution.interconnect_followers.empty());
  EXPECT_TRUE(sc.solution.spread_super_convs.empty());
  // The buffer keeps its entry with an empty set, so at() still finds it after clearing.
  EXPECT_EQ(sc.solution.interconnect_groups_of_buffer.at(D(0, 2)), std::set<InterconnectGroupId>{});
  // All four convolutions are back on unit 5, including c0 and c2, which the spread had moved to
  // 4.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(sc.solution.non_conv_unit_of[C(i)], (Unit{Module::CONVOLUTION, 5}));
  }
  ASSERT_TRUE(sc.Spread(2, input));
  EXPECT_EQ(sc.Groups(), (std::vector<Ids>{{C(3), C(2)}, {C(1), C(0)}}));
  // The first spread used ids 1 and 2. Ids are not reused, so an id from before the clearing
  // cannot be mistaken for a new group.
  EXPECT_EQ(sc.solution.interconnect_groups.begin()->first, 3u);
}

TEST(Spread, CheckInterconnectGroupsNamesTheInconsistency) {
  Solution empty;
  // A solution without groups is consistent; a divisor of 0 is refused even then.
  empty.CheckInterconnectGroups(1);
  EXPECT_THROW(empty.CheckInterconnectGroups(0), std::invalid_argument);

  // A sound group to damage: c0 leads on unit 3 and c1 follows on 2.
  const auto grouped = [] {
    Solution s;
    s.interconnect_groups[1] = {1, InterconnectType::WideInput, {C(0), C(1)}};
    s.interconnect_group_of = {{C(0), 1}, {C(1), 1}};
    s.non_conv_unit_of[C(0)] = Unit{Module::CONVOLUTION, 3};
    s.non_conv_unit_of[C(1)] = Unit{Module::CONVOLUTION, 2};
    return s;
  };
  Solution aligned = grouped();
  // The leader is on unit 3, and 3 + 1 divides by 2 and by 4 but not by 3, which fits the "not
  // aligned" case below.
  aligned.CheckInterconnectGroups(2);
  aligned.CheckInterconnectGroups(4);
  struct Case {
    const char* want;
    void (*damage)(Solution&);
    int32_t n;
  };
  // The other cases use n = 1, so alignment does not get in the way. The empty group 2 is reported
  // as unused rather than too small, as no convolution maps to it.
  const Case cases[] = {
      {"IC group of insn not found", [](Solution& s) { s.interconnect_group_of[C(2)] = 9; }, 1},
      {"IC group size <= 1", [](Solution& s) { s.interconnect_groups[1].convs = {C(0)}; }, 1},
      {"IC group not aligned", [](Solution&) {}, 3},
      {"Unused IC groups found",
       [](Solution& s) { s.interconnect_groups[2] = {2, InterconnectType::WideInput, {}}; }, 1},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh solution, so one fault cannot hide the next.
    Solution s = grouped();
    c.damage(s);
    EXPECT_EQ(ruvo::testing::RefusalOf<std::logic_error>([&] { s.CheckInterconnectGroups(c.n); }),
              c.want);
  }
}

TEST(Spread, GroupFormingRefusesConvolutionsAlreadyCoupled) {
  SuperConvOf sc(4);
  // c3 is the first convolution the spread would take, so its existing coupling is met at once.
  sc.solution.interconnect_groups[7] = {7, InterconnectType::SharedData, {C(3), C(2)}};
  sc.solution.interconnect_group_of[C(3)] = 7;
  // Inside ruvo::compile a plain testing means ruvo::compile::testing, so the gMock matchers need
  // the leading colons.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf(
                  [&] { sc.Spread(2, SpreadConfig("wide_input_mode: true")); }),
              ::testing::HasSubstr(
                  "Check failed: InterconnectType(*it) == instructions::InterconnectType::None"));
  // With the super convolution on unit 0, leader c3 takes 0 and follower c2 would need 0 - 1 = -1,
  // which is no unit.
  SuperConvOf low(4);
  low.solution.super_conv_unit_of[1] = Unit{Module::CONVOLUTION, 0};
  EXPECT_THAT(::ruvo::testing::InternalErrorOf(
                  [&] { low.Spread(2, SpreadConfig("wide_input_mode: true")); }),
              ::testing::ContainsRegex("Check failed: non_conv_unit_of.at\\(\\*it\\).id >= 0"));
}

TEST(IsSmallChannel, OnlyConvolutionsAnswerTrue) {
  instructions::Convolution conv;
  conv.is_small = true;
  conv.dil_h = 2;
  conv.is_transposed = true;
  EXPECT_TRUE(IsSmallChannel(conv));
  EXPECT_TRUE(IsDilation(conv));
  EXPECT_TRUE(IsTransposed(conv));
  conv = instructions::Convolution{};
  // A dilation of 1 in both directions counts as none; above, dil_h = 2 alone was enough.
  conv.dil_h = 1;
  conv.dil_w = 1;
  EXPECT_FALSE(IsSmallChannel(conv));
  EXPECT_FALSE(IsDilation(conv));
  EXPECT_FALSE(IsTransposed(conv));
  // IsDilation answers false for a depthwise convolution even with dil_h = 3, so callers cannot
  // use it to detect dilation there.
  instructions::DWConvolution dw;
  dw.dil_h = 3;
  EXPECT_FALSE(IsDilation(dw));
  EXPECT_FALSE(IsSmallChannel(testing::LoadTileInto(D(0, 1))));
}

}  // namespace
}  // namespace ruvo::compile::schedule

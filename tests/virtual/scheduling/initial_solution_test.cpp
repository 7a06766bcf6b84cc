#include <gtest/gtest.h>

#include <set>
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
using compile::testing::LoadWeightInto;
using compile::testing::MergeInto;
using compile::testing::PoolInto;
using compile::testing::SchedulerRig;
using compile::testing::StoreTileOf;
using compile::testing::W;
using instructions::InstrId;
using vyn::testing_arch::SmallArch;

Unit U(Module type, int32_t id) { return Unit{type, id}; }

TEST(InitialSolution, EachKindIsDealtRoundRobinWithItsOwnCounter) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(StoreTileOf(D(0, 2)), Id(0, 3))
      .Add(LoadTileInto(D(0, 3)), Id(0, 4))
      .Add(MergeInto(D(0, 4), {D(0, 3)}), Id(0, 5));
  SchedulerRig rig(code.get(), SmallArch());  // two tile-load units
  const Solution solution = rig->InitialSolution();
  EXPECT_EQ(solution.non_conv_unit_of.find(Id(0, 1))->second, U(Module::LOAD_TILE, 0));
  EXPECT_EQ(solution.non_conv_unit_of.find(Id(0, 2))->second, U(Module::LOAD_TILE, 1));
  EXPECT_EQ(solution.non_conv_unit_of.find(Id(0, 3))->second, U(Module::STORE_TILE, 0));
  EXPECT_EQ(solution.non_conv_unit_of.find(Id(0, 4))->second, U(Module::LOAD_TILE, 0));
  EXPECT_EQ(solution.non_conv_unit_of.size(), 4u);  // the merge runs on no unit
  EXPECT_TRUE(solution.super_conv_unit_of.empty());
  EXPECT_TRUE(solution.super_conv_order.empty());
  EXPECT_TRUE(solution.compute_order.empty());
}

// One super convolution of `convs` convolutions and one act per group.
CodeBuilder Groups(const std::vector<int>& convs) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1));
  uint32_t id = 2;
  uint32_t acc = 1;
  uint32_t out = 2;
  for (const int n : convs) {
    for (int i = 0; i < n; ++i, ++acc) {
      code.Add(ConvInto(A(0, acc), D(0, 1), i == 0 ? A(0, 0) : A(0, acc - 1)), Id(0, id++));
    }
    code.Add(ActInto(D(0, out++), A(0, acc - 1)), Id(0, id++));
  }
  return code;
}

TEST(InitialSolution, EachGroupGoesToTheUnitTheHeapLeavesOnTop) {
  struct Case {
    const char* options;
    vyn::Arch arch;
    std::vector<int> convs;
    std::vector<int32_t> units;  // per super convolution
  };
  const Case kCases[] = {
      // Equal keys: of two candidates make_heap puts the second on top; the
      // next group goes to the unit with fewer groups.
      {"{}", SmallArch({2, 0, 1, 1, 1, 1}), {1, 1}, {1, 0}},
      {"{}", SmallArch({2, 0, 1, 1, 1, 1}), {1, 1, 1}, {1, 0, 1}},
      // Spread capacity min(convs, unit % 4 + 1): unit 3 takes four
      // convolutions whatever its group count; with two convolutions units
      // 1..3 tie at 2, unit 3 has a group, and the heap leaves unit 2 on top.
      {"{wide_kernel_mode: true}", SmallArch({4, 0, 1, 1, 1, 1}), {4, 2}, {3, 2}},
      {"{wide_kernel_mode: true}", SmallArch({4, 0, 1, 1, 1, 1}), {4, 4}, {3, 3}},
      // Four equal candidates: make_heap leaves unit 2 on top; then unit 3.
      {"{}", SmallArch({4, 0, 1, 1, 1, 1}), {4, 4}, {2, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.convs) + c.options);
    const CodeBuilder code = Groups(c.convs);
    SchedulerRig rig(code.get(), c.arch, c.options);
    const Solution solution = rig->InitialSolution();
    ASSERT_EQ(solution.super_conv_unit_of.size(), c.units.size());
    for (size_t s = 0; s < c.units.size(); ++s) {
      EXPECT_EQ(solution.super_conv_unit_of.at(s + 1), U(Module::CONVOLUTION, c.units[s]));
    }
  }
}

TEST(InitialSolution, ADepthwiseGroupWithoutDepthwiseUnitsGoesToAConvolutionUnit) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto<instructions::DWConvolution>(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ActInto(D(0, 2), A(0, 1)), Id(0, 3));
  SchedulerRig rig(code.get(), SmallArch({2, 0, 2, 1, 1, 1}));
  Solution solution = rig->InitialSolution();
  EXPECT_EQ(solution.super_conv_unit_of.at(1), U(Module::CONVOLUTION, 1));
  solution = rig->FlattenSolution(solution);
  EXPECT_EQ(solution.non_conv_unit_of.find(Id(0, 2))->second, U(Module::CONVOLUTION, 1));
  EXPECT_EQ(solution.non_conv_unit_of.find(Id(0, 3))->second, U(Module::ACT, 1));
}

TEST(InitialSolution, BanksAreDealtThenColouredWhereBuffersMustBeApart) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(LoadTileInto(D(0, 3)), Id(0, 3))
      .Add(LoadTileInto(D(0, 4)), Id(0, 4))
      .Add(PoolInto(D(0, 5), D(0, 1)), Id(0, 5))
      .Add(LoadWeightInto(W(0, 1)), Id(0, 6))
      .Add(LoadWeightInto(W(0, 2)), Id(0, 7))
      .Add(ConvInto(A(0, 1), D(0, 2)), Id(0, 8))
      .Add(ActInto(D(0, 6), A(0, 1)), Id(0, 9));
  SchedulerRig rig(code.get(), SmallArch());  // 4 data banks, 2 weight banks
  const Solution solution = rig->InitialSolution();

  // The pool's input and output are coloured: D1 leaves the graph first, so
  // D5 takes bank 0 and D1 bank 1.
  EXPECT_EQ(solution.bank_of.at({D(0, 1), 0}), (Bank{Memory::DATA_M, 1}));
  EXPECT_EQ(solution.bank_of.at({D(0, 5), 0}), (Bank{Memory::DATA_M, 0}));
  std::multiset<int32_t> data_banks;
  for (const uint32_t n : {1, 2, 3, 4, 5, 6}) {
    const auto& [memory, bank] = solution.bank_of.at({D(0, n), 0});
    EXPECT_EQ(memory, Memory::DATA_M);
    if (n != 1 && n != 5) data_banks.insert(bank);
  }
  // Six buffers dealt over four banks in some order: 0, 1, 2, 3, 0, 1.
  for (const int32_t bank : data_banks) EXPECT_LT(bank, 4);
  std::set<int32_t> weight_banks;
  for (const uint32_t n : {1, 2}) {
    const auto& [memory, bank] = solution.bank_of.at({W(0, n), 0});
    EXPECT_EQ(memory, Memory::WEIGHT_M);
    weight_banks.insert(bank);
  }
  EXPECT_EQ(weight_banks, (std::set<int32_t>{0, 1}));
  EXPECT_EQ(solution.instances_of.at(A(0, 1)), std::vector<BufInstance::Id>{0});
  EXPECT_EQ(solution.bank_of.count({A(0, 1), 0}), 0u);
  EXPECT_EQ(solution.instances_of.size(), 9u);
  EXPECT_EQ(solution.compute_order, (std::vector<AnyId>{Id(0, 5), SuperGroupId{1}}));

  // The same code gives the same banks on another scheduler; the source has
  // moved on, so a second solution of this one may differ.
  SchedulerRig again(code.get(), SmallArch());
  EXPECT_EQ(again->InitialSolution().bank_of, solution.bank_of);
}

TEST(FlattenSolution, GroupsBecomeTheirMembersConvolutionsThenActs) {
  // s1: c1 c2 into A2, act a1 into D2; s2: c3, act a2 into D3; D2 and D3
  // live in one merge, so s1 and s2 form one group.
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 3))
      .Add(ActInto(D(0, 2), A(0, 2)), Id(0, 4))
      .Add(ConvInto(A(0, 3), D(0, 1)), Id(0, 5))
      .Add(ActInto(D(0, 3), A(0, 3)), Id(0, 6))
      .Add(MergeInto(D(0, 4), {D(0, 2), D(0, 3)}), Id(0, 7))
      .Add(StoreTileOf(D(0, 4)), Id(0, 8));
  SchedulerRig rig(code.get(), SmallArch({4, 0, 2, 1, 1, 1}));
  Solution solution = rig->InitialSolution();
  ASSERT_EQ(solution.compute_order, std::vector<AnyId>{SuperGroupId{1}});
  solution.super_conv_unit_of[1] = U(Module::CONVOLUTION, 3);
  solution.super_conv_unit_of[2] = U(Module::CONVOLUTION, 0);
  solution.super_conv_order[1] = {Id(0, 3), Id(0, 2)};

  const Solution flat = rig->FlattenSolution(solution);
  EXPECT_EQ(flat.compute_order,
            (std::vector<AnyId>{Id(0, 3), Id(0, 2), Id(0, 4), Id(0, 5), Id(0, 6)}));
  const auto unit = [&flat](uint32_t n) { return flat.non_conv_unit_of.find(Id(0, n))->second; };
  EXPECT_EQ(unit(2), U(Module::CONVOLUTION, 3));
  EXPECT_EQ(unit(3), U(Module::CONVOLUTION, 3));
  EXPECT_EQ(unit(4), U(Module::ACT, 1));  // two convolution units per act unit
  EXPECT_EQ(unit(5), U(Module::CONVOLUTION, 0));
  EXPECT_EQ(unit(6), U(Module::ACT, 0));
  EXPECT_EQ(flat.super_conv_unit_of, solution.super_conv_unit_of);
  EXPECT_EQ(flat.super_conv_order, solution.super_conv_order);

  const Solution twice = rig->FlattenSolution(flat);
  EXPECT_EQ(twice.compute_order, flat.compute_order);
  EXPECT_EQ(twice.non_conv_unit_of.size(), flat.non_conv_unit_of.size());
}

}  // namespace
}  // namespace ruvo::compile::schedule

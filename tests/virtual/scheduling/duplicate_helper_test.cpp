#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <vector>

#include "config/scheduler_config.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/span_table.h"
#include "virtual/scheduling/duplicate_helper.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/tiny_chain_fixture.h"
#include "support/virtual_code_builders.h"
#include "support/test_arch.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::LoadTileInto;
using compile::testing::LoadWeightInto;
using compile::testing::StoreOf;
using instructions::InstrId;
using InstanceBanks = std::map<BufInstance, Bank>;

Bank DataBank(int32_t n) { return {Memory::DATA_M, n}; }
Bank WeightBank(int32_t n) { return {Memory::WEIGHT_M, n}; }

// A partition's state as the helper reads it; every written buffer has
// instance 0 unless a test lists more.
struct Scheduled {
  CodeBuilder code;
  Solution solution;
  BufferLedger ledger;
  SpanTable spans;
  InstanceChoices chosen;
  vyn::Arch arch = vyn::testing_arch::SmallArch();
  int64_t makespan = 0;

  template <class Record>
  Scheduled& Add(Record record, uint32_t n, Span span) {
    code.Add(record, Id(0, n));
    spans[Id(0, n)] = span;
    makespan = std::max(makespan, span.end + 1);
    for (const XBuf& dest : instructions::GetDestinations(instructions::VirtualInstruction(record))) {
      solution.instances_of.emplace(dest, std::vector<BufInstance::Id>{0});
    }
    return *this;
  }
  InstanceBanks AssignBanks() {
    ledger.Populate(code.get());
    return DuplicateHelper(code.get(), solution, ledger, arch, {spans, makespan, chosen})
        .AssignBanks();
  }
};

TEST(DuplicateHelper, CanWriteDuplicatesByKind) {
  CodeBuilder code;
  code.Add(instructions::LoadWeight{}, Id(0, 1))
      .Add(instructions::LoadTile{}, Id(0, 2))
      .Add(instructions::ActRegular{}, Id(0, 3))
      .Add(instructions::ActResidual{}, Id(0, 4))
      .Add(instructions::Upsampling{}, Id(0, 5))
      .Add(instructions::RunMaxPool{}, Id(0, 6))
      .Add(instructions::Convolution{}, Id(0, 7))
      .Add(instructions::DWConvolution{}, Id(0, 8))
      .Add(instructions::StoreTile{}, Id(0, 9))
      .Add(instructions::FillTile{}, Id(0, 10))
      .Add(instructions::SpillTile{}, Id(0, 11))
      .Add(instructions::MergeSubTiles{}, Id(0, 12))
      .Add(instructions::DummyLoad<buffer::Buffer<buffer::DATA>>{}, Id(0, 13))
      .Add(instructions::DummyStore<buffer::Buffer<buffer::WEIGHT>>{}, Id(0, 14));
  const Solution solution;
  const BufferLedger ledger;
  const vyn::Arch arch = vyn::testing_arch::SmallArch();
  const SpanTable spans;
  const InstanceChoices chosen;
  const DuplicateHelper helper(code.get(), solution, ledger, arch, {spans, 1, chosen});
  for (uint32_t n = 1; n <= 14; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(helper.CanWriteDuplicates(Id(0, n)), n <= 6);
  }
  EXPECT_THROW(helper.CanWriteDuplicates(Id(0, 99)), std::out_of_range);
}

// D1 has instances 0 (bank 0) and 3 (bank 2); D2 and D3 one instance each
// in banks 1 and 3. D1 and D2 are incompatible. Convolution 0.5 reads D2 and
// W1 and is alone in interconnect group 7, which D3 is said to share.
TEST(DuplicateHelper, BankPredicates) {
  Scheduled s;
  auto load_d1 = LoadTileInto(D(0, 1));
  load_d1.duplicates = {D(0, 2)};  // makes D1 and D2 incompatible
  s.Add(load_d1, 1, Span(0, 0))
      .Add(LoadTileInto(D(0, 3)), 2, Span(0, 0))
      .Add(LoadWeightInto(compile::testing::W(0, 1)), 3, Span(0, 0));
  auto conv = ConvInto(A(0, 1), D(0, 2));
  conv.weight_buf = compile::testing::W(0, 1);
  s.Add(conv, 5, Span(1, 1));
  s.solution.instances_of[D(0, 1)] = {0, 3};
  s.solution.instances_of[D(0, 2)] = {0};
  s.solution.bank_of = {{{D(0, 1), 0}, DataBank(0)},
                        {{D(0, 1), 3}, DataBank(2)},
                        {{D(0, 2), 0}, DataBank(1)},
                        {{D(0, 3), 0}, DataBank(3)},
                        {{compile::testing::W(0, 1), 0}, WeightBank(2)}};
  s.solution.interconnect_groups[7] = {7, instructions::InterconnectType::SharedData, {Id(0, 5)}};
  s.solution.interconnect_groups_of_buffer[D(0, 3)] = {7};
  s.solution.interconnect_groups_of_buffer[D(0, 1)] = {};
  s.ledger.Populate(s.code.get());
  const DuplicateHelper helper(s.code.get(), s.solution, s.ledger, s.arch,
                               {s.spans, s.makespan, s.chosen});

  struct Case {
    XBuf buf;
    Bank bank;
    bool same, incompatible, any_of_any;
  };
  const Case kCases[] = {
      // D1 has no group (an empty set counts as none): itself only.
      {D(0, 1), DataBank(2), true, false, true},
      {D(0, 1), DataBank(1), false, true, false},
      {D(0, 2), DataBank(0), false, true, false},
      {D(0, 2), DataBank(2), false, true, false},
      // D3's group reads D2 and W1, not D3.
      {D(0, 3), DataBank(3), true, false, false},
      {D(0, 3), DataBank(1), false, false, true},
      {D(0, 3), WeightBank(2), false, false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.buf << " " << std::get<1>(c.bank));
    EXPECT_EQ(helper.AnyDuplicateHasSameBank(c.buf, c.bank), c.same);
    EXPECT_EQ(helper.isIncompatible(c.buf, c.bank), c.incompatible);
    EXPECT_EQ(helper.AnyDuplicateOfAnyBufHasSameBank(c.buf, c.bank), c.any_of_any);
  }
  EXPECT_THROW(helper.isIncompatible(D(0, 9), DataBank(0)), std::out_of_range);
  EXPECT_THROW(helper.AnyDuplicateHasSameBank(D(0, 9), DataBank(0)), std::out_of_range);
}

TEST(DuplicateHelper, InstancesLiveInOneCycleGetDifferentBanks) {
  struct Case {
    const char* name;
    Span second;
    InstanceBanks want;
  };
  const Case kCases[] = {
      {"touching", Span(3, 6), {{{D(0, 1), 0}, DataBank(1)}, {{D(0, 2), 0}, DataBank(0)}}},
      // Each alone in time: neither needs a bank from here.
      {"apart", Span(4, 6), {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Scheduled s;
    s.Add(LoadTileInto(D(0, 1)), 1, Span(0, 3)).Add(LoadTileInto(D(0, 2)), 2, c.second);
    EXPECT_EQ(s.AssignBanks(), c.want);
  }
}

TEST(DuplicateHelper, TooManyDataInstancesAtOnceLeaveTheWeightPhase) {
  Scheduled s;
  s.arch.data_mem_banks = 2;
  s.Add(LoadTileInto(D(0, 1)), 1, Span(0, 3))
      .Add(LoadTileInto(D(0, 2)), 2, Span(0, 3))
      .Add(LoadTileInto(D(0, 3)), 3, Span(0, 3))
      .Add(LoadWeightInto(compile::testing::W(0, 1)), 4, Span(0, 1))
      .Add(LoadWeightInto(compile::testing::W(0, 2)), 5, Span(1, 2))
      .Add(StoreOf(D(0, 1)), 6, Span(3, 3));  // one cycle: the width halves down to 1
  EXPECT_EQ(s.AssignBanks(), (InstanceBanks{{{compile::testing::W(0, 1), 0}, WeightBank(1)},
                                    {{compile::testing::W(0, 2), 0}, WeightBank(0)}}));
}

// D4 lives [0, 9]; D1 [0, 1], D2 [4, 5], D3 and D5 [8, 9]; three banks.
// D4 has four neighbours, more than banks, but never more than two live
// beside it: the first window, the whole makespan, colours them.
TEST(DuplicateHelper, MoreNeighboursThanBanksColourInOneWindow) {
  Scheduled s;
  s.arch.data_mem_banks = 3;
  s.Add(LoadTileInto(D(0, 4)), 1, Span(0, 9))
      .Add(LoadTileInto(D(0, 1)), 2, Span(0, 1))
      .Add(LoadTileInto(D(0, 2)), 3, Span(4, 5))
      .Add(LoadTileInto(D(0, 3)), 4, Span(8, 9))
      .Add(LoadTileInto(D(0, 5)), 5, Span(8, 9));
  EXPECT_EQ(s.AssignBanks(), (InstanceBanks{{{D(0, 1), 0}, DataBank(0)},
                                    {{D(0, 2), 0}, DataBank(0)},
                                    {{D(0, 3), 0}, DataBank(2)},
                                    {{D(0, 4), 0}, DataBank(1)},
                                    {{D(0, 5), 0}, DataBank(0)}}));
}

// D1 has instances 0 and 7, both written by its load [0, 1]. Store 0.3
// read instance 7 at [5, 6]; store 0.4 chose none at [8, 9], which counts for
// instance 0, so instance 0 (not 7) meets D2 loaded at [7, 9].
TEST(DuplicateHelper, ReadsWithoutChosenDuplicateCountForInstanceZero) {
  Scheduled s;
  s.Add(LoadTileInto(D(0, 1)), 1, Span(0, 1))
      .Add(LoadTileInto(D(0, 2)), 2, Span(7, 9))
      .Add(StoreOf(D(0, 1)), 3, Span(5, 6))
      .Add(StoreOf(D(0, 1)), 4, Span(8, 9));
  s.solution.instances_of[D(0, 1)] = {0, 7};
  s.chosen[{Id(0, 3), D(0, 1)}] = {D(0, 1), 7};
  EXPECT_EQ(s.AssignBanks(), (InstanceBanks{{{D(0, 1), 0}, DataBank(1)},
                                    {{D(0, 1), 7}, DataBank(0)},
                                    {{D(0, 2), 0}, DataBank(0)}}));
}

TEST(DuplicateHelper, AnInstructionWithoutSpanIsRefused) {
  Scheduled s;
  s.Add(LoadTileInto(D(0, 1)), 1, Span(0, 1));
  s.spans.clear();
  EXPECT_THROW(s.AssignBanks(), std::out_of_range);
}

// On a replayed partition: the tiny chain's tile is last read (by C) before
// its act writes the output tile, so no two instances overlap.
TEST(DuplicateHelper, ReadsAReplayedPartition) {
  compile::testing::TinyChain chain;
  const vyn::Arch arch = compile::testing::TinyChainArch();
  SchedulerConfig config(nullptr);
  IdGen<BufInstance> instances;
  const Random random(arch);
  Partition partition(chain.code.get(), "chain", arch, config, instances, chain.super_convs,
                      chain.groups, chain.comp_traits, random);
  partition.solution() = chain.FlattenedSolution();
  partition.Schedule(partition.solution(), false);
  const DuplicateHelper helper(partition);
  EXPECT_TRUE(helper.CanWriteDuplicates(chain.t));
  EXPECT_FALSE(helper.isIncompatible(chain.tile, DataBank(1)));
  EXPECT_TRUE(helper.AnyDuplicateHasSameBank(chain.out, DataBank(1)));
  EXPECT_EQ(helper.AssignBanks(), InstanceBanks{});
}

}  // namespace
}  // namespace ruvo::compile::schedule

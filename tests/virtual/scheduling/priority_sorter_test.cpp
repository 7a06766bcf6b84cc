/*
 * Checks how `PrioritySorter` ranks instructions by the weight of the longest path from each one
 * to the end of the code, and how a caller may then reorder the loads. The code is one or more
 * copies of the tiny chain, one per batch, with no buffer in common. Whatever order holds between
 * batches therefore comes from the batch windows, which make later batches wait for the final
 * stores of earlier ones.
 */
#include "virtual/scheduling/priority_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::A;
using compile::testing::ActInto;
using compile::testing::CodeBuilder;
using compile::testing::ConvInto;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::InBatch;
using compile::testing::LoadTileInto;
using compile::testing::LoadWeightInto;
using compile::testing::SchedulerRig;
using compile::testing::StoreOf;
using compile::testing::TinyChainArch;
using compile::testing::W;
using instructions::InstrId;
using Ids = std::vector<InstrId>;

// Batch b of the tiny chain: tile load 5b+1, weight load 5b+2, convolution
// 5b+3, act 5b+4, store 5b+5 (latencies T 32, W 128, C 254, R 62, S 32).
InstrId Chain(uint32_t batch, uint32_t k) { return Id(0, 5 * batch + k); }

// Builds one independent chain per batch. Data buffers come in pairs, 2b+1 for the loaded tile and
// 2b+2 for the act's output, so batch 1 uses D(0, 3) and D(0, 4).
CodeBuilder Chains(uint32_t batches, bool store_in_batch_0 = true) {
  CodeBuilder code;
  for (uint32_t b = 0; b < batches; ++b) {
    instructions::LoadTile load = LoadTileInto(D(0, 2 * b + 1));
    load.h = 4;
    load.w = 4;
    instructions::LoadWeight weights = LoadWeightInto(W(0, b + 1));
    weights.count = 64;
    instructions::Convolution conv = ConvInto(A(0, b + 1), D(0, 2 * b + 1));
    conv.weight_buf = W(0, b + 1);
    conv.toh = conv.tow = 4;
    conv.kh = conv.kw = 3;
    instructions::ActRegular act = ActInto(D(0, 2 * b + 2), A(0, b + 1));
    act.i0H = act.i0W = 4;
    instructions::StoreTile store = StoreOf(D(0, 2 * b + 2));
    store.h = store.w = 4;
    const auto batch = static_cast<int32_t>(b);
    // `InBatch` receives the id of the same step in batch 0, which ties the copies of a step
    // together across batches; the second argument of `Add` is the instruction's own id.
    code.Add(InBatch(load, Chain(0, 1), batch), Chain(b, 1))
        .Add(InBatch(weights, Chain(0, 2), batch), Chain(b, 2))
        .Add(InBatch(conv, Chain(0, 3), batch), Chain(b, 3))
        .Add(InBatch(act, Chain(0, 4), batch), Chain(b, 4));
    // Without the store of batch 0 a later store is a copy of none.
    const InstrId store_b0 = store_in_batch_0 ? Chain(0, 5) : Chain(b, 5);
    if (b > 0 || store_in_batch_0) code.Add(InBatch(store, store_b0, batch), Chain(b, 5));
  }
  return code;
}

// Gives `order.size()` for an id that is not in the order.
size_t PositionIn(const Ids& order, InstrId id) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), id) - order.begin());
}

TEST(PrioritySorter, LongestWeightedPathFirstWithSuperConvolutionsSharingTheirSmallestLevel) {
  const CodeBuilder code = Chains(1);
  SchedulerRig rig(code.get(), TinyChainArch());
  const PrioritySorter sorter(*rig);
  const InstrId t = Chain(0, 1), w = Chain(0, 2), c = Chain(0, 3), r = Chain(0, 4), s = Chain(0, 5);
  // Loads weigh 1 whatever their latency.
  EXPECT_EQ(sorter.level(s), 32u);
  // Each level adds the instruction's own weight to the highest level behind it: 32 for the store,
  // 32 + 62 = 94 for the act, 94 + 254 = 348 for the convolution and 348 + 1 = 349 for a load.
  EXPECT_EQ(sorter.level(r), 94u);
  EXPECT_EQ(sorter.level(c), 348u);
  EXPECT_EQ(sorter.level(t), 349u);
  EXPECT_EQ(sorter.level(w), 349u);

  // The convolution ranks at its act's 94, behind both loads; at equal
  // values compute goes first, in topological order.
  const Ids& order = sorter.priority_order();
  ASSERT_EQ(order.size(), 5u);
  // Both loads have level 349, so they are compared as a set and their mutual order stays open.
  EXPECT_EQ(std::set<InstrId>(order.begin(), order.begin() + 2), (std::set<InstrId>{t, w}));
  EXPECT_EQ(Ids(order.begin() + 2, order.end()), (Ids{c, r, s}));

  const Ids& topological = sorter.topological_order();
  ASSERT_EQ(topological.size(), 5u);
  for (const auto& [from, to] : std::vector<std::pair<InstrId, InstrId>>{{t, c}, {w, c}, {c, r}, {r, s}}) {
    EXPECT_LT(PositionIn(topological, from), PositionIn(topological, to));
  }
}

TEST(PrioritySorter, BatchWindowsWaitForTheFinalStoresOfTheWindowBefore) {
  struct Case {
    const char* options;
    std::vector<uint64_t> store_levels;  // batches 0 to 3
    uint64_t first_load_level;
  };
  // A store that a window waits for reaches the window's longest path
  // (its loads, 349 alone); batch 0 and, with two per window, batch 1 wait
  // for nothing.
  const Case kCases[] = {
      {"{batch_interleave: 1}", {1079, 730, 381, 32}, 1396},
      {"{batch_interleave: 0}", {1079, 730, 381, 32}, 1396},
      {"{batch_interleave: -3}", {1079, 730, 381, 32}, 1396},
      {"{batch_interleave: 2}", {381, 381, 32, 32}, 698},
  };
  const CodeBuilder code = Chains(4);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    SchedulerRig rig(code.get(), TinyChainArch(), c.options);
    const PrioritySorter sorter(*rig);
    for (uint32_t b = 0; b < 4; ++b) EXPECT_EQ(sorter.level(Chain(b, 5)), c.store_levels[b]) << b;
    EXPECT_EQ(sorter.level(Chain(0, 1)), c.first_load_level);
    EXPECT_EQ(sorter.level(sorter.priority_order().front()), c.first_load_level);
  }

  SchedulerRig rig(code.get(), TinyChainArch(), "{batch_interleave: 2}");
  // Kept by value, because the sorter is a temporary that is gone after this statement.
  const Ids topological = PrioritySorter(*rig).topological_order();
  // Both stores of the first window must precede all five steps of both batches in the second, not
  // just those of one matching batch.
  for (const uint32_t store_batch : {0u, 1u}) {
    for (const uint32_t b : {2u, 3u}) {
      for (uint32_t k = 1; k <= 5; ++k) {
        EXPECT_LT(PositionIn(topological, Chain(store_batch, 5)), PositionIn(topological, Chain(b, k)));
      }
    }
  }
}

TEST(PrioritySorter, AWindowAfterABatchWithoutFinalStoreIsRefused) {
  // Batch 1 has a store, but batch 0 has none for it to be a copy of, so the final store that its
  // window should wait for cannot be looked up.
  const CodeBuilder code = Chains(2, false);
  SchedulerRig rig(code.get(), TinyChainArch());
  EXPECT_THROW(PrioritySorter{*rig}, std::out_of_range);
}

TEST(PrioritySorter, LoadsTakeTheSlotsOfTheirModuleInTheGivenOrder) {
  const CodeBuilder code = Chains(2);
  SchedulerRig rig(code.get(), TinyChainArch());
  const InstrId t0 = Chain(0, 1), w0 = Chain(0, 2), t1 = Chain(1, 1), w1 = Chain(1, 2);

  PrioritySorter same(*rig);
  // A copy, since `ChangeLoadsPriority` rewrites the order inside the sorter. Batch 0's loads
  // already stand before batch 1's, so naming them in that sequence changes nothing.
  const Ids before = same.priority_order();
  same.ChangeLoadsPriority({{Module::LOAD_TILE, {t0, t1}}, {Module::LOAD_WEIGHT, {w0, w1}}});
  EXPECT_EQ(same.priority_order(), before);

  // Swapped tile loads trade slots; the weight loads keep theirs and the
  // entry beyond their slots is ignored.
  PrioritySorter swapped(*rig);
  swapped.ChangeLoadsPriority(
      {{Module::LOAD_TILE, {t1, t0}}, {Module::LOAD_WEIGHT, {w0, w1, Chain(1, 3)}}});
  Ids want = before;
  std::iter_swap(want.begin() + PositionIn(want, t0), want.begin() + PositionIn(want, t1));
  EXPECT_EQ(swapped.priority_order(), want);

  // Each module needs at least as many ids as it has loads. One tile load for two slots is
  // refused, and so is a map without any entry for the weight loads.
  PrioritySorter short_list(*rig);
  EXPECT_THROW(short_list.ChangeLoadsPriority({{Module::LOAD_TILE, {t0}}, {Module::LOAD_WEIGHT, {w0, w1}}}),
               std::out_of_range);
  PrioritySorter no_weights(*rig);
  EXPECT_THROW(no_weights.ChangeLoadsPriority({{Module::LOAD_TILE, {t0, t1}}}), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile::schedule

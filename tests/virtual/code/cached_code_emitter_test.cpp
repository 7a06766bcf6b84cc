/*
 * Checks that emitting an instruction equal to an earlier one adds nothing to the code and hands
 * back the earlier result buffer. The cached emitter writes into a plain emitter, and the tests
 * compare the returned buffers with the ids that reached that emitter. Ids and buffers are drawn
 * before the lookup, so a dropped instruction leaves a gap in the numbering. Accumulating
 * convolutions, stores and refused insertions have cases of their own.
 */
#include "virtual/code/cached_code_emitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::instructions {
namespace {

using testing::A;
using testing::D;
using testing::Id;
using testing::W;
using Ids = std::vector<InstrId>;

class CachedEmission : public ::testing::Test {
 protected:
  Ids Order() const { return Ids(code_.begin(), code_.end()); }

  CodeEmitter<VirtualInstruction> code_{std::make_shared<IdGen>()};
  // Built from code_, so it must stay declared after it: members are initialized in declaration
  // order.
  CachedCodeEmitter cached_{code_};
};

TEST_F(CachedEmission, EqualWeightLoadsOfAnyBatchLoadOnce) {
  const auto first = cached_.EmitLoadWeight(256, 144, 0);
  EXPECT_EQ(first, W(0, 1));
  // Batch 1 instead of 0 does not make the load a new one.
  EXPECT_EQ(cached_.EmitLoadWeight(256, 144, 1), first);
  EXPECT_EQ(Order(), Ids{Id(0, 1)});
  // The dropped load consumed an instruction id and a weight buffer.
  EXPECT_EQ(cached_.EmitLoadWeight(256, 72, 0), W(0, 3));
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 3)}));
  const auto& load = std::get<LoadWeight>(code_(Id(0, 3)));
  EXPECT_EQ(load.count, 72);
  EXPECT_EQ(load.b0, InstrId{});
}

TEST_F(CachedEmission, MergeInputsCountInOrder) {
  EXPECT_EQ(cached_.EmitMergeSubTiles({D(0, 1), D(0, 2)}, 4, 8, 0), D(0, 1));
  EXPECT_EQ(cached_.EmitMergeSubTiles({D(0, 1), D(0, 2)}, 4, 8, 0), D(0, 1));
  // Swapped inputs make a different merge. It gets D0.3 because the dropped second call already
  // used up D0.2 and instruction id 0.2.
  EXPECT_EQ(cached_.EmitMergeSubTiles({D(0, 2), D(0, 1)}, 4, 8, 0), D(0, 3));
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 3)}));
}

TEST_F(CachedEmission, LaterBatchGetsTheEarlierResult) {
  Convolution conv;
  conv.dest = A(0, 1);
  conv.data_buf = D(0, 1);
  conv.weight_buf = W(0, 1);
  conv.id = Id(0, 1);
  EXPECT_EQ(cached_.EmitCached(conv), A(0, 1));
  conv.dest = A(0, 2);
  conv.id = Id(0, 2);
  conv.batch = 1;
  EXPECT_EQ(cached_.EmitCached(conv), A(0, 1));
  // New input data makes the record miss the cache, so it is emitted and keeps its own
  // destination, A0.2.
  conv.data_buf = D(0, 5);
  conv.id = Id(0, 3);
  EXPECT_EQ(cached_.EmitCached(conv), A(0, 2));
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 3)}));
}

// A convolution adds onto its accumulator in place: a chain whose third
// input is new must not add onto the sums the first chain's second
// convolution added onto already, so it gets copies of the first two.
TEST_F(CachedEmission, AChainThatGoesOnAnewAddsOntoCopiesOfItsCachedPart) {
  IdGen& ids = *code_.id_gen();
  const auto conv = [&](Buffer<ACC> acc, Buffer<DATA> data, Buffer<WEIGHT> weights) {
    Convolution c;
    c.dest = ids.NewBuffer<ACC>();
    c.acc = acc;
    // Buffer id 0 means no accumulator, so the first link of a chain starts fresh sums.
    c.accumulate = acc.id != 0;
    c.data_buf = data;
    c.weight_buf = weights;
    c.id = ids.NewInstrId();
    return c;
  };
  const Convolution first = conv({}, D(0, 1), W(0, 1));
  const Convolution second = conv(first.dest, D(0, 2), W(0, 2));
  const Convolution third = conv(second.dest, D(0, 3), W(0, 3));
  for (const Convolution& c : {first, second, third}) EXPECT_EQ(cached_.EmitCached(c), c.dest);

  // Repeats the chain's start with new ids. The inner call returns first.dest, which makes the
  // outer record equal to second.
  const Convolution again = conv(cached_.EmitCached(conv({}, D(0, 1), W(0, 1))), D(0, 2), W(0, 2));
  const Buffer<ACC> shared = cached_.EmitCached(again);
  EXPECT_EQ(shared, second.dest);
  EXPECT_EQ(cached_.EmitCached(conv(shared, D(0, 3), W(0, 3))), third.dest);
  EXPECT_EQ(code_.size(), 3u);

  // Shares two links with the old chain but reads D0.9 in the third, while third has already added
  // onto second.dest.
  const Convolution other = conv(shared, D(0, 9), W(0, 3));
  EXPECT_EQ(cached_.EmitCached(other), other.dest);
  const Ids order = Order();
  // Three original convolutions, two copies, then the new one.
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order.back(), other.id);
  const auto& copy_first = std::get<Convolution>(code_(order[3]));
  const auto& copy_second = std::get<Convolution>(code_(order[4]));
  // Holds although the destinations differ, since equality leaves out dest and id.
  EXPECT_EQ(copy_first, first);
  EXPECT_EQ(copy_second.data_buf, D(0, 2));
  EXPECT_EQ(copy_second.weight_buf, W(0, 2));
  EXPECT_TRUE(copy_second.accumulate);
  EXPECT_EQ(copy_second.acc, copy_first.dest);
  EXPECT_EQ(std::get<Convolution>(code_(other.id)).acc, copy_second.dest);
  for (const Convolution& c : {first, second, third}) {
    EXPECT_NE(copy_first.dest, c.dest);
    EXPECT_NE(copy_second.dest, c.dest);
  }
}

TEST_F(CachedEmission, OneTileStoredAtTwoAddressesIsStoredTwice) {
  StoreTile store;
  store.databuf = D(0, 1);
  store.h = 4;
  store.w = 4;
  store.id = Id(0, 1);
  cached_.EmitCached(store);
  store.id = Id(0, 2);
  cached_.EmitCached(store);
  store.bufferAddr = 64;
  store.id = Id(0, 3);
  cached_.EmitCached(store);
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 3)}));
}

TEST_F(CachedEmission, ARefusedInsertionLeavesTheCacheAsItWas) {
  LoadTile load;
  load.dest = D(0, 1);
  load.id = Id(0, 1);
  cached_.EmitCached(load);
  LoadTile clash = load;
  clash.addr = 64;
  // The address is new, so the cache has no match, but id 0.1 is already in the code and the
  // insertion throws.
  EXPECT_THROW(cached_.EmitCached(clash), std::logic_error);
  clash.id = Id(0, 2);
  clash.dest = D(0, 2);
  // Had the failed attempt stayed cached, this call would return its destination, D0.1, and emit
  // nothing.
  EXPECT_EQ(cached_.EmitCached(clash), D(0, 2));
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 2)}));
}

}  // namespace
}  // namespace ruvo::compile::instructions

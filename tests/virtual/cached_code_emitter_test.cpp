/*
 * Sends instructions through a cache in front of a code emitter and checks that a repeat is
 * dropped and the caller gets the earlier result buffer. Order lists the ids that reached the
 * emitter, so a gap in it marks a dropped instruction. Batch, id and destination do not make two
 * instructions different; operands, counts and addresses do.
 */
#include "virtual/cached_code_emitter.h"

#include <gtest/gtest.h>

#include <vector>

#include "virtual/virtual_code_builders.h"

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

  // Declared before the cache, which is built on it and writes into it.
  CodeEmitter<VirtualInstruction> code_{std::make_shared<IdGen>()};
  CachedCodeEmitter cached_{code_};
};

TEST_F(CachedEmission, EqualWeightLoadsOfAnyBatchLoadOnce) {
  const auto first = cached_.EmitLoadWeight(256, 144, 0);
  EXPECT_EQ(first, W(0, 1));
  // Only the batch differs from the first load, so its buffer comes back and no second load
  // appears.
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
  // Swapped inputs make a different merge. It gets number 3 because the dropped repeat had used up
  // 2.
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
  // The caller asked for A(0, 2) but must go on with the buffer returned, since nothing writes
  // A(0, 2) at this point.
  EXPECT_EQ(cached_.EmitCached(conv), A(0, 1));
  // Another operand makes this a new convolution, which keeps its own destination.
  conv.data_buf = D(0, 5);
  conv.id = Id(0, 3);
  EXPECT_EQ(cached_.EmitCached(conv), A(0, 2));
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 3)}));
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
  // Up to here the stores differed by id alone and the second was dropped. Another address is
  // another effect, so this one stays.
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
  // The address differs, so the cache finds no match, but the id is already taken and the emitter
  // refuses it.
  LoadTile clash = load;
  clash.addr = 64;
  EXPECT_THROW(cached_.EmitCached(clash), std::logic_error);
  clash.id = Id(0, 2);
  clash.dest = D(0, 2);
  // Had the refused load stayed in the cache, this retry would return its D(0, 1) and emit
  // nothing.
  EXPECT_EQ(cached_.EmitCached(clash), D(0, 2));
  EXPECT_EQ(Order(), (Ids{Id(0, 1), Id(0, 2)}));
}

}  // namespace
}  // namespace ruvo::compile::instructions

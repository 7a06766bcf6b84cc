/*
 * Tests BufferLedger, which Populate fills from a piece of code: which buffers share storage under
 * one root, how large they are, which instructions produce and consume each root, and which roots
 * must not share a bank. AddParallelDataBuffers and AddParallelWeightBuffers then add bank
 * constraints on top, which the next Populate drops. KeepForFixedCode, OpenUndo, Undo and
 * CloseUndo save and restore that state, and their tests compare the result with a fresh walk or
 * an earlier copy. Most expectations are keyed by root, so a buffer merged into another is found
 * under the other's name.
 */
#include "virtual/scheduling/buffer_ledger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::Buffer;
using buffer::XBuf;
using instructions::InstrId;
using testing::A;
using testing::ActInto;
using testing::CodeBuilder;
using testing::ConvInto;
using testing::D;
using testing::Id;
using testing::LoadTileInto;
using testing::LoadWeightInto;
using testing::S;
using testing::StoreOf;
using testing::W;
using Bufs = std::vector<XBuf>;
using BufSet = std::set<XBuf>;
using Ids = std::vector<InstrId>;
using Graph = std::map<XBuf, BufSet>;
using AccSet = std::set<Buffer<buffer::ACC>>;
namespace ins = instructions;

// Four independent loads that put no bank constraints on each other, so any constraint a test
// finds afterwards comes from its own edits.
CodeBuilder TwoTilesAndTwoWeights() {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(LoadWeightInto(W(0, 1)), Id(0, 3))
      .Add(LoadWeightInto(W(0, 2)), Id(0, 4));
  return code;
}

TEST(BufferLedger, EmptyCodeLeavesEverythingEmpty) {
  BufferLedger ledger;
  ledger.Populate(CodeBuilder().get());
  EXPECT_TRUE(ledger.traits.empty());
  EXPECT_TRUE(ledger.roots.empty());
  EXPECT_TRUE(ledger.incompatible.empty());
  EXPECT_TRUE(ledger.reads.empty());
  EXPECT_TRUE(ledger.buffers_of.empty());
  EXPECT_TRUE(ledger.producers.empty());
  EXPECT_TRUE(ledger.consumers.empty());
}

// Each convolution writes a new accumulator, but all three are one piece of storage named after
// the last, A(0, 3). The lists for that root therefore gather the whole chain.
TEST(BufferLedger, AnAccumulationChainSharesTheStorageOfItsLastDestination) {
  // P, Q, R accumulate into one result, which the act reads.
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(ConvInto(A(0, 2), D(0, 1), A(0, 1)), Id(0, 3))
      .Add(ConvInto(A(0, 3), D(0, 1), A(0, 2)), Id(0, 4))
      .Add(ActInto(D(0, 2), A(0, 3)), Id(0, 5));
  BufferLedger ledger;
  ledger.Populate(code.get());

  for (const XBuf acc : {XBuf(A(0, 1)), XBuf(A(0, 2)), XBuf(A(0, 3))}) {
    EXPECT_EQ(ledger.AliasOf(acc), XBuf(A(0, 3)));
    EXPECT_EQ(ledger.traits.at(acc).size, 4);
  }
  // The list does not follow the code: D(0, 2) is written by the last instruction and still comes
  // before A(0, 3).
  EXPECT_EQ(ledger.roots, (Bufs{D(0, 1), D(0, 2), A(0, 3)}));
  EXPECT_EQ(ledger.producers.at(A(0, 3)), (Ids{Id(0, 2), Id(0, 3), Id(0, 4)}));
  EXPECT_EQ(ledger.consumers.at(A(0, 3)), (Ids{Id(0, 5)}));
  EXPECT_EQ(ledger.consumers.at(D(0, 1)), (Ids{Id(0, 2), Id(0, 3), Id(0, 4)}));
  for (const InstrId conv : {Id(0, 2), Id(0, 3), Id(0, 4)}) {
    // Taking over the previous accumulator is not counted as a read, since it is the storage the
    // convolution writes. Only the act, which uses the finished result, reads it.
    EXPECT_EQ(ledger.acc_reads.at(conv), AccSet{});
    EXPECT_EQ(ledger.acc_writes.at(conv), AccSet{A(0, 3)});
  }
  EXPECT_EQ(ledger.acc_reads.at(Id(0, 5)), AccSet{A(0, 3)});
  // Accumulators are left out of this list; they are tracked in acc_reads and acc_writes instead.
  EXPECT_EQ(ledger.buffers_of.at(Id(0, 4)), (Bufs{D(0, 1)}));
  EXPECT_EQ(ledger.buffers_of.at(Id(0, 5)), (Bufs{D(0, 2)}));
  // Every root has an incompatible list; nothing here constrains banks.
  EXPECT_EQ(ledger.incompatible.size(), 3u);
  EXPECT_TRUE(ledger.incompatible.at(A(0, 3)).empty());
  EXPECT_TRUE(ledger.adjacent_data_buffers.empty());
}

// A merge moves no data here: its inputs are given the storage of its destination, so the loads
// write straight into the merged tile.
TEST(BufferLedger, MergedSubTilesLiveInTheMergeDestination) {
  ins::MergeSubTiles merge;
  merge.dest_buf = D(0, 3);
  merge.inputs = {D(0, 1), D(0, 2)};
  merge.oH = 4;
  merge.oW = 3;
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(merge, Id(0, 3))
      .Add(StoreOf(D(0, 3)), Id(0, 4));
  BufferLedger ledger;
  ledger.Populate(code.get());

  EXPECT_EQ(ledger.AliasOf(D(0, 1)), XBuf(D(0, 3)));
  EXPECT_EQ(ledger.AliasOf(D(0, 2)), XBuf(D(0, 3)));
  // The size is that of the merged tile, oH times oW: 4 * 3 = 12.
  EXPECT_EQ(ledger.traits.at(D(0, 3)).size, 12);
  EXPECT_EQ(ledger.roots, (Bufs{D(0, 3)}));
  EXPECT_EQ(ledger.reads.at(Id(0, 3)), BufSet{D(0, 3)});
  EXPECT_EQ(ledger.writes.at(Id(0, 3)), BufSet{D(0, 3)});
  // All three operands have the root D(0, 3), which appears twice: that fits one entry in reads
  // and one in writes, the two inputs having become one.
  EXPECT_EQ(ledger.buffers_of.at(Id(0, 3)), (Bufs{D(0, 3), D(0, 3)}));
  // The loads produce the merged tile; the merge is neither side.
  EXPECT_EQ(ledger.producers.at(D(0, 3)), (Ids{Id(0, 1), Id(0, 2)}));
  EXPECT_EQ(ledger.consumers.at(D(0, 3)), (Ids{Id(0, 4)}));
  EXPECT_EQ(ledger.producers.size(), 1u);
  EXPECT_EQ(ledger.consumers.size(), 1u);
}

// A spill slot gets a size but is no root, so it takes part in no bank constraint and has no
// producer or consumer. The spill then only reads its tile, and the fill only writes one.
TEST(BufferLedger, SpillSlotsOnlyHaveTraitsAndPlaceholdersCountAsProducerAndConsumer) {
  ins::SpillTile spill;
  spill.dest_buf = S(0, 1);
  spill.databuf = D(0, 1);
  spill.h = 5;
  spill.w = 2;
  ins::FillTile fill;
  fill.dest = D(0, 2);
  fill.spill = S(0, 1);
  ins::DummyLoad<Buffer<buffer::DATA>> dummy_load;
  dummy_load.dest = D(0, 1);
  ins::DummyStore<Buffer<buffer::DATA>> dummy_store;
  dummy_store.source = D(0, 2);
  CodeBuilder code;
  code.Add(dummy_load, Id(0, 1))
      .Add(spill, Id(0, 2))
      .Add(fill, Id(0, 3))
      .Add(dummy_store, Id(0, 4));
  BufferLedger ledger;
  ledger.Populate(code.get());

  // The slot is sized from the spill, 5 * 2 = 10, while the tile that only a placeholder load
  // writes has size 1.
  EXPECT_EQ(ledger.traits.at(S(0, 1)).size, 10);
  EXPECT_EQ(ledger.traits.at(D(0, 1)).size, 1);
  EXPECT_EQ(ledger.roots, (Bufs{D(0, 1), D(0, 2)}));
  // Counted rather than looked up, because at() would throw for a key that is meant to be absent.
  EXPECT_EQ(ledger.producers.count(S(0, 1)), 0u);
  EXPECT_EQ(ledger.consumers.count(S(0, 1)), 0u);
  EXPECT_EQ(ledger.writes.at(Id(0, 2)), BufSet{});
  EXPECT_EQ(ledger.reads.at(Id(0, 3)), BufSet{});
  EXPECT_EQ(ledger.incompatible.count(S(0, 1)), 0u);
  EXPECT_EQ(ledger.producers.at(D(0, 1)), (Ids{Id(0, 1)}));
  EXPECT_EQ(ledger.consumers.at(D(0, 1)), (Ids{Id(0, 2)}));
  EXPECT_EQ(ledger.consumers.at(D(0, 2)), (Ids{Id(0, 4)}));
  EXPECT_EQ(ledger.buffers_of.at(Id(0, 2)), (Bufs{D(0, 1)}));
}

// The act reads D(0, 1) while it writes D(0, 2), so the two may not share a bank. The constraint
// is entered from both sides, and the accumulator input takes no part in it.
TEST(BufferLedger, AResidualInputAndDestinationTakeDifferentBanks) {
  ins::ActResidual act;
  act.dest = D(0, 2);
  act.i0_buf = A(0, 1);
  act.i1_buf = D(0, 1);
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 2))
      .Add(act, Id(0, 3));
  BufferLedger ledger;
  ledger.Populate(code.get());

  EXPECT_EQ(ledger.adjacent_data_buffers, (Graph{{D(0, 1), {D(0, 2)}}, {D(0, 2), {D(0, 1)}}}));
  EXPECT_EQ(ledger.incompatible.at(D(0, 1)), (Bufs{D(0, 2)}));
  EXPECT_EQ(ledger.incompatible.at(D(0, 2)), (Bufs{D(0, 1)}));
  EXPECT_TRUE(ledger.incompatible.at(A(0, 1)).empty());
  EXPECT_TRUE(ledger.parallel_weight_buffers.empty());
}

TEST(BufferLedger, DuplicatesOfAWeightLoadFormATriangle) {
  ins::LoadWeight load = LoadWeightInto(W(0, 1));
  load.duplicates = {W(0, 2), W(0, 3)};
  CodeBuilder code;
  code.Add(load, Id(0, 1));
  BufferLedger ledger;
  ledger.Populate(code.get());

  EXPECT_EQ(ledger.parallel_weight_buffers, (Graph{{W(0, 1), {W(0, 2), W(0, 3)}},
                                                   {W(0, 2), {W(0, 1), W(0, 3)}},
                                                   {W(0, 3), {W(0, 1), W(0, 2)}}}));
  EXPECT_TRUE(ledger.adjacent_data_buffers.empty());
  // The load with each duplicate once, the duplicates with each other from
  // both sides.
  EXPECT_EQ(ledger.incompatible.at(W(0, 1)), (Bufs{W(0, 2), W(0, 3)}));
  // These lists keep order and repeats. W(0, 2) is linked with W(0, 1) and then W(0, 3); after
  // that W(0, 3) is linked with W(0, 1) and again with W(0, 2). That gives 1, 3, 3 here and 2, 1,
  // 2 for W(0, 3).
  EXPECT_EQ(ledger.incompatible.at(W(0, 2)), (Bufs{W(0, 1), W(0, 3), W(0, 3)}));
  EXPECT_EQ(ledger.incompatible.at(W(0, 3)), (Bufs{W(0, 2), W(0, 1), W(0, 2)}));
  EXPECT_EQ(ledger.producers.at(W(0, 2)), (Ids{Id(0, 1)}));
  EXPECT_EQ(ledger.buffers_of.at(Id(0, 1)), (Bufs{W(0, 1), W(0, 2), W(0, 3)}));
}

TEST(BufferLedger, ParallelReadsAreAddedByRootAndDroppedByTheNextPopulate) {
  const CodeBuilder code = TwoTilesAndTwoWeights();
  BufferLedger ledger;
  ledger.Populate(code.get());
  const BufferLedger populated = ledger;

  // One buffer forms no pair, so nothing is added.
  ledger.AddParallelDataBuffers({D(0, 1)});
  EXPECT_TRUE(ledger.adjacent_data_buffers.empty());
  EXPECT_TRUE(ledger.incompatible.at(D(0, 1)).empty());

  ledger.AddParallelDataBuffers({D(0, 1), D(0, 2)});
  ledger.AddParallelWeightBuffers({W(0, 1), W(0, 2)});
  EXPECT_EQ(ledger.adjacent_data_buffers, (Graph{{D(0, 1), {D(0, 2)}}, {D(0, 2), {D(0, 1)}}}));
  EXPECT_EQ(ledger.parallel_weight_buffers,
            (Graph{{W(0, 1), {W(0, 2)}}, {W(0, 2), {W(0, 1)}}}));
  // The pair is visited once from each side and each visit adds to both lists, so the partner is
  // listed twice. The graphs above hold sets and keep it once.
  EXPECT_EQ(ledger.incompatible.at(D(0, 1)), (Bufs{D(0, 2), D(0, 2)}));
  EXPECT_EQ(ledger.incompatible.at(D(0, 2)), (Bufs{D(0, 1), D(0, 1)}));
  EXPECT_EQ(ledger.incompatible.at(W(0, 2)), (Bufs{W(0, 1), W(0, 1)}));

  ledger.Populate(code.get());
  EXPECT_TRUE(ledger.adjacent_data_buffers.empty());
  EXPECT_TRUE(ledger.parallel_weight_buffers.empty());
  // Equality with the first copy shows that the edits are gone and nothing else has changed.
  EXPECT_EQ(ledger.incompatible, populated.incompatible);
  ledger.ClearState();
  EXPECT_TRUE(ledger.traits.empty());
  EXPECT_TRUE(ledger.incompatible.empty());
  EXPECT_TRUE(ledger.acc_writes.empty());
}

// A partition keeps its ledger for its fixed code: the next Populate of that
// code must drop the parallel reads exactly as a walk over the code does,
// and any other code is walked in full.
TEST(BufferLedger, AKeptLedgerRepopulatesAsAWalkOverTheCodeWould) {
  // The code brings constraints of its own, D(0, 1) with D(0, 3) through the act and W(0, 1) with
  // W(0, 3) through the duplicates. Dropping the parallel reads must leave these in place, so
  // clearing the lists would not be enough.
  ins::ActResidual act;
  act.dest = D(0, 3);
  act.i0_buf = A(0, 1);
  act.i1_buf = D(0, 1);
  ins::LoadWeight load = LoadWeightInto(W(0, 1));
  load.duplicates = {W(0, 3)};
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1))
      .Add(LoadTileInto(D(0, 2)), Id(0, 2))
      .Add(load, Id(0, 3))
      .Add(LoadWeightInto(W(0, 2)), Id(0, 4))
      .Add(ConvInto(A(0, 1), D(0, 1)), Id(0, 5))
      .Add(act, Id(0, 6));
  CodeBuilder other;
  // No buffer is shared with the first code, so an entry left over from it would show up in the
  // comparison.
  other.Add(LoadTileInto(D(0, 7)), Id(0, 7)).Add(LoadWeightInto(W(0, 8)), Id(0, 8));
  const auto expect_walked = [](const BufferLedger& got, const ins::CodeEmitter<ins::VirtualInstruction>& from) {
    BufferLedger walked;
    walked.Populate(from);
    EXPECT_EQ(got.incompatible, walked.incompatible);
    EXPECT_EQ(got.adjacent_data_buffers, walked.adjacent_data_buffers);
    EXPECT_EQ(got.parallel_weight_buffers, walked.parallel_weight_buffers);
    EXPECT_EQ(got.roots, walked.roots);
    EXPECT_EQ(got.reads, walked.reads);
    EXPECT_EQ(got.writes, walked.writes);
    EXPECT_EQ(got.producers, walked.producers);
  };

  BufferLedger kept;
  // This fills the ledger as well as remembering the code, so no Populate is needed before the
  // edits.
  kept.KeepForFixedCode(code.get());
  // The second round shows that a restored ledger can be edited and restored again, so the kept
  // state was not changed by the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    kept.AddParallelDataBuffers({D(0, 1), D(0, 2)});
    kept.AddParallelWeightBuffers({W(0, 1), W(0, 2)});
    const BufferLedger copy = kept;
    kept.Populate(code.get());
    expect_walked(kept, code.get());
    // Shows that the edits had an effect; without it the comparison above could pass with nothing
    // to drop.
    EXPECT_NE(copy.incompatible, kept.incompatible);
  }
  kept.Populate(other.get());
  expect_walked(kept, other.get());
  // Going back to the kept code after a walk over another must also give the full result, and not
  // what the other code left behind.
  kept.Populate(code.get());
  expect_walked(kept, code.get());
}

// A try of the optimiser edits the bank constraints and takes them back when
// nothing was accepted; the saved state is the one at OpenUndo, whatever
// edits followed, and a rebuild from other code is undone as well.
TEST(BufferLedger, UndoRestoresTheConstraintsOfOpenUndoAndCloseKeepsTheEdits) {
  const CodeBuilder code = TwoTilesAndTwoWeights();
  CodeBuilder other;
  other.Add(LoadTileInto(D(0, 7)), Id(0, 7));
  enum class End { kUndo, kClose, kUndoUnopened };
  struct Case {
    const char* name;
    std::vector<int> edits;  // 0: data pair, 1: weight pair, 2: Populate, 3: other code
    End end;
    bool restored;
  };
  const Case kCases[] = {
      {"no edit", {}, End::kUndo, true},
      {"one edit", {0}, End::kUndo, true},
      {"edits, a rebuild, more edits", {0, 2, 1}, End::kUndo, true},
      {"other code walked in full", {3}, End::kUndo, true},
      {"kept", {0, 1}, End::kClose, false},
      {"never opened", {0}, End::kUndoUnopened, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    BufferLedger ledger;
    ledger.KeepForFixedCode(code.get());
    // Added before OpenUndo, so the state to return to differs from what Populate would give. An
    // undo that merely rebuilt from the code would lose this pair and fail.
    ledger.AddParallelDataBuffers({D(0, 1), D(0, 2)});
    const BufferLedger before = ledger;
    if (c.end != End::kUndoUnopened) ledger.OpenUndo();
    for (const int edit : c.edits) {
      // Repeating the pair leaves the graph as it is, but the list of D(0, 1) grows from two
      // entries to four, so the edit still shows in incompatible.
      if (edit == 0) ledger.AddParallelDataBuffers({D(0, 1), D(0, 2)});
      if (edit == 1) ledger.AddParallelWeightBuffers({W(0, 1), W(0, 2)});
      if (edit == 2) ledger.Populate(code.get());
      if (edit == 3) ledger.Populate(other.get());
    }
    const BufferLedger edited = ledger;
    if (c.end == End::kClose) {
      ledger.CloseUndo();
    } else {
      // Also reached by the case that never opened an undo, where the call must leave the edits
      // alone.
      ledger.Undo();
    }
    // Without a restore the ledger must equal its state just before the closing call, so neither
    // CloseUndo nor an unopened Undo may change anything.
    const BufferLedger& want = c.restored ? before : edited;
    EXPECT_EQ(ledger.incompatible, want.incompatible);
    EXPECT_EQ(ledger.adjacent_data_buffers, want.adjacent_data_buffers);
    EXPECT_EQ(ledger.parallel_weight_buffers, want.parallel_weight_buffers);
    EXPECT_EQ(ledger.roots, want.roots);
    if (!c.restored) continue;
    // Closed by the undo: a later edit stays, and the ledger still knows its
    // kept code.
    ledger.AddParallelWeightBuffers({W(0, 1), W(0, 2)});
    const BufferLedger later = ledger;
    // The first undo used up the saved state, so this one does nothing and the weight pair stays.
    ledger.Undo();
    EXPECT_EQ(ledger.parallel_weight_buffers, later.parallel_weight_buffers);
    ledger.Populate(code.get());
    EXPECT_TRUE(ledger.parallel_weight_buffers.empty());
    // Matters most for the case that walked other code, whose reads must be replaced by those of
    // the kept code.
    EXPECT_EQ(ledger.reads, before.reads);
  }
}

// Sizes and roots come from the instructions that write a buffer. One that is only read, or was
// never part of the code, has no entry, and the lookup throws.
TEST(BufferLedger, BuffersNoInstructionWritesAreRefused) {
  BufferLedger ledger;
  CodeBuilder reads_unwritten;
  reads_unwritten.Add(StoreOf(D(0, 9)), Id(0, 1));
  EXPECT_THROW(ledger.Populate(reads_unwritten.get()), std::out_of_range);
  EXPECT_THROW(ledger.AddParallelDataBuffers({D(0, 1), D(0, 2)}), std::out_of_range);
}

// Each buffer has exactly one writing instruction. This is why an accumulation chain names a new
// destination at each step and shares storage through the root instead.
TEST(BufferLedger, ASecondWriterIsAnInternalError) {
  CodeBuilder code;
  code.Add(LoadTileInto(D(0, 1)), Id(0, 1)).Add(LoadTileInto(D(0, 1)), Id(0, 2));
  BufferLedger ledger;
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { ledger.Populate(code.get()); }),
              ::testing::HasSubstr("Check failed: ok "));
}

}  // namespace
}  // namespace ruvo::compile::schedule

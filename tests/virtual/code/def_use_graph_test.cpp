/*
 * Checks the graph that links each instruction to the ones whose results it reads. Every test
 * appends records to a small code and builds the graph from it. The graph maps a buffer to its
 * producer and to its consumers, and holds the same links between instruction ids in both
 * directions: uses runs from producer to reader, defs from reader to producer. A buffer has to be
 * written before it is read, and by one instruction alone.
 */
#include "virtual/code/def_use_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"

namespace ruvo::compile {
namespace {

using buffer::XBuf;
using instructions::InstrId;
using testing::A;
using testing::D;
using testing::Id;
using testing::W;
using Ids = std::vector<InstrId>;
using Pairs = std::vector<std::pair<InstrId, InstrId>>;
namespace ins = instructions;

// Builds a program for a test. Add overwrites the record's id, appends the record at the end and
// returns the object, so the order of chained calls is the program order.
class Code {
 public:
  template <class Record>
  Code& Add(Record record, InstrId id) {
    record.id = id;
    code_.insertAt(record, code_.end());
    return *this;
  }
  const ins::CodeEmitter<ins::VirtualInstruction>& get() const { return code_; }

 private:
  ins::CodeEmitter<ins::VirtualInstruction> code_{std::make_shared<ins::IdGen>()};
};

ins::LoadTile LoadInto(buffer::Buffer<buffer::DATA> dest) {
  ins::LoadTile load;
  load.dest = dest;
  return load;
}

// Leaves the accumulator null and reads W0.1, so a program using it has to load that weight buffer
// first.
ins::Convolution ConvOf(buffer::Buffer<buffer::ACC> dest, buffer::Buffer<buffer::DATA> data) {
  ins::Convolution conv;
  conv.dest = dest;
  conv.data_buf = data;
  conv.weight_buf = W(0, 1);
  return conv;
}

// Entries with equal keys keep their insertion order in a multimap, which lets the tests compare
// the order of edges as well.
Pairs Range(const std::multimap<InstrId, InstrId>& map, InstrId key) {
  const auto [first, last] = map.equal_range(key);
  return Pairs(first, last);
}

TEST(DefUseGraph, ProducersConsumersAndEdgesInProgramOrder) {
  ins::LoadWeight weights;
  weights.dest = W(0, 1);
  // One load fills three buffers, so W0.1, W0.5 and W0.6 all have it as their producer.
  weights.duplicates = {W(0, 5), W(0, 6)};
  Code code;
  code.Add(weights, Id(0, 1))
      .Add(LoadInto(D(0, 1)), Id(0, 2))
      .Add(ConvOf(A(0, 1), D(0, 1)), Id(0, 3))
      .Add(ConvOf(A(0, 2), D(0, 1)), Id(0, 4))
      .Add(ConvOf(A(0, 3), D(0, 1)), Id(0, 5));
  const DefUseGraph graph(code.get());

  EXPECT_EQ(graph.producer.at(W(0, 1)), Id(0, 1));
  EXPECT_EQ(graph.producer.at(W(0, 5)), Id(0, 1));
  EXPECT_EQ(graph.producer.at(W(0, 6)), Id(0, 1));
  EXPECT_EQ(graph.consumers.at(D(0, 1)), (Ids{Id(0, 3), Id(0, 4), Id(0, 5)}));
  EXPECT_EQ(Range(graph.uses, Id(0, 2)),
            (Pairs{{Id(0, 2), Id(0, 3)}, {Id(0, 2), Id(0, 4)}, {Id(0, 2), Id(0, 5)}}));
  // The null accumulator input makes no edge and has no readers.
  EXPECT_EQ(Range(graph.defs, Id(0, 3)), (Pairs{{Id(0, 3), Id(0, 2)}, {Id(0, 3), Id(0, 1)}}));
  EXPECT_EQ(graph.consumers.count(A(0, 0)), 0u);
  EXPECT_EQ(graph.producer.count(A(0, 0)), 0u);
  // Nobody reads the accumulators or the duplicates.
  EXPECT_EQ(graph.consumers.count(A(0, 1)), 0u);
  EXPECT_EQ(graph.consumers.count(W(0, 5)), 0u);
  EXPECT_TRUE(Range(graph.uses, Id(0, 3)).empty());
  EXPECT_TRUE(Range(graph.defs, Id(0, 1)).empty());
}

TEST(DefUseGraph, AnInputNamedTwiceIsReadTwice) {
  Code code;
  code.Add(LoadInto(D(0, 1)), Id(0, 1))
      .Add(ins::MergeSubTiles{D(0, 2), {D(0, 1), D(0, 1)}, 2, 2, {}, {}}, Id(0, 2));
  const DefUseGraph graph(code.get());
  // Repeated inputs are not merged: the reader is listed once per mention, and its edge is doubled
  // too.
  EXPECT_EQ(graph.consumers.at(D(0, 1)), (Ids{Id(0, 2), Id(0, 2)}));
  EXPECT_EQ(Range(graph.defs, Id(0, 2)), (Pairs{{Id(0, 2), Id(0, 1)}, {Id(0, 2), Id(0, 1)}}));
}

TEST(DefUseGraph, AReadBeforeAnyWriteThrows) {
  ins::StoreTile store;
  // Nothing writes D0.4, so the search for its producer fails while the graph is being built.
  store.databuf = D(0, 4);
  Code code;
  code.Add(store, Id(0, 1));
  EXPECT_THROW(DefUseGraph{code.get()}, std::out_of_range);
}

TEST(DefUseGraph, ASecondProducerIsAnInternalError) {
  Code code;
  code.Add(LoadInto(D(0, 1)), Id(0, 1)).Add(LoadInto(D(0, 1)), Id(0, 2));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { DefUseGraph{code.get()}; }),
              ::testing::ContainsRegex("more than one producer for D0.1"));
}

}  // namespace
}  // namespace ruvo::compile

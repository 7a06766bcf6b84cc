/*
 * Checks the order in which waiting instructions are reported, longest wait first. A hand-filled
 * record of release times and spans stands in for a scheduling run, and both forms of the query
 * read it: one selects by a time window and a set of exclusions, the other ranks a given list of
 * ids.
 */
#include "virtual/scheduling/waiting_instructions.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"

namespace ruvo::compile::schedule {
namespace {

using namespace instructions;
using compile::testing::A;
using compile::testing::CodeBuilder;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::W;
using Ids = std::vector<InstrId>;

DummyLoad<Buffer<DATA>> PlaceholderLoad(Buffer<DATA> dest) {
  DummyLoad<Buffer<DATA>> load;
  load.dest = dest;
  return load;
}

// 0.1 LoadTile, 0.2 LoadWeight, 0.3 DummyLoad, then four acts 0.4 .. 0.7.
struct ReplayRecord {
  CodeBuilder code;
  WaitingInstructions record;

  ReplayRecord() {
    code.Add(testing::LoadTileInto(D(0, 1)), Id(0, 1))
        .Add(testing::LoadWeightInto(W(0, 1)), Id(0, 2))
        .Add(PlaceholderLoad(D(0, 2)), Id(0, 3));
    for (uint32_t n = 4; n <= 7; ++n) code.Add(testing::ActInto(D(0, n), A(0, n)), Id(0, n));
    // id: released, span; waits 0.4: 5, 0.5: 0, 0.6: 5, 0.7: 30 (no release)
    Record(1, std::nullopt, 0, 9);
    Record(2, std::nullopt, 0, 3);
    Record(3, 2, 10, 10);
    Record(4, 5, 10, 19);
    Record(5, 20, 20, 29);
    Record(6, 25, 30, 39);
    Record(7, std::nullopt, 30, 31);
  }
  // Without a release time no entry is written, and the wait then counts from cycle 0: 0.7 starts
  // at 30 and so waits 30, while 0.4, released at 5 and started at 10, waits 5.
  void Record(uint32_t n, std::optional<int64_t> released, int64_t start, int64_t end) {
    if (released) record.released_at_[Id(0, n)] = *released;
    record.spans_[Id(0, n)] = Span(start, end);
  }
};

TEST(WaitingInstructions, WindowFormTakesWhatTouchesTheWindowLongestWaitFirst) {
  const ReplayRecord run;
  struct Case {
    const char* name;
    Span window;
    std::set<InstrId> excluded;
    Ids want;
  };
  // The waits 30, 5, 5, 0 give the order 0.7, 0.4, 0.6, 0.5, with 0.4 ahead of 0.6 in the tie.
  // Window ends are inclusive: [0,10] shares only cycle 10 with the span [10,19] of 0.4. The
  // placeholder 0.3 also occupies cycle 10 but is left out by this form, as are the loads.
  const Case cases[] = {
      {"everything", Span(0, 100), {}, {Id(0, 7), Id(0, 4), Id(0, 6), Id(0, 5)}},
      {"ends before every span of a non-load", Span(0, 9), {}, {}},
      {"touches 0.4 at its first cycle", Span(0, 10), {}, {Id(0, 4)}},
      {"touches 0.4 at its last cycle", Span(19, 19), {}, {Id(0, 4)}},
      {"excluded", Span(0, 100), {Id(0, 7), Id(0, 6)}, {Id(0, 4), Id(0, 5)}},
      {"all excluded", Span(0, 100), {Id(0, 4), Id(0, 5), Id(0, 6), Id(0, 7)}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run.record.MostWaiting(run.code.get(), c.window, c.excluded), c.want);
  }
}

TEST(WaitingInstructions, ListFormKeepsPlaceholdersAndDropsLoads) {
  const ReplayRecord run;
  // Here the placeholder stays and leads with a wait of 10 - 2 = 8. The list names 0.6 before 0.4,
  // yet 0.4 comes out first, so the tie at 5 does not follow the input order.
  EXPECT_EQ(run.record.MostWaiting(run.code.get(), Ids{Id(0, 5), Id(0, 1), Id(0, 3), Id(0, 2),
                                                       Id(0, 6), Id(0, 4)}),
            (Ids{Id(0, 3), Id(0, 4), Id(0, 6), Id(0, 5)}));
  EXPECT_THROW(run.record.MostWaiting(run.code.get(), Ids{Id(0, 9)}), std::out_of_range);
  // Instruction 0.4 exists in the code, but a record without its span cannot rank it and throws.
  WaitingInstructions no_spans;
  EXPECT_THROW(no_spans.MostWaiting(run.code.get(), Ids{Id(0, 4)}), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile::schedule

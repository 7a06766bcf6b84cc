/*
 * Checks closed integer spans and the table that maps instruction ids to them. The table is tested
 * against a std::map: the same writes go to both, and their contents are compared once a round of
 * writes is over. Further cases fix equality between tables and the answers for ids that are
 * absent or zero.
 */
#include "virtual/scheduling/span.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>

#include "support/refusal.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/span_table.h"

namespace ruvo::compile::schedule {
namespace {

TEST(Span, DurationEqualityAndText) {
  // Both ends belong to the span, so the duration is end - start + 1: 40 - 12 + 1 = 29, and a span
  // of one cycle lasts 1.
  EXPECT_EQ(Span(5, 5).Duration(), 1);
  EXPECT_EQ(Span(12, 40).Duration(), 29);
  // The third argument takes part neither in equality nor in the text.
  EXPECT_EQ(Span(1, 2, true), Span(1, 2));
  EXPECT_FALSE(Span(1, 2) == Span(1, 3));
  EXPECT_EQ(testing::Text(Span(12, 40)), "[12,40]");
  EXPECT_EQ(testing::Text(Span(-3, 2, true)), "[-3,2]");
}

TEST(Span, StartAfterEndIsAnInternalError) {
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Span(5, 4); }),
              ::testing::HasSubstr("Check failed: s <= e"));
}

using instructions::InstrId;

// Copying into an ordered map makes the comparison independent of the table's iteration order; the
// emplace check catches an id that iteration yields twice.
std::map<uint64_t, Span> Entries(const SpanTable& table) {
  std::map<uint64_t, Span> entries;
  for (const auto& [id, span] : table) EXPECT_TRUE(entries.emplace(id.value, span).second) << "seen twice";
  return entries;
}

// Random writes over ids of two subgraphs, dense and sparse, through every
// growth of the table, against an ordered map; then clear and refill.
TEST(SpanTable, HoldsWhatAMapHoldsThroughGrowthAndClear) {
  std::mt19937_64 random(7);
  SpanTable table;
  std::map<uint64_t, Span> want;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3000; ++i) {
      // Every third step draws from 100000 numbers and the rest from 900, so ids both repeat often
      // and lie far apart. The + 1 keeps the number off 0.
      const uint32_t number = static_cast<uint32_t>(random() % (i % 3 == 0 ? 100000 : 900)) + 1;
      const InstrId id = InstrId::Make(static_cast<uint32_t>(random() % 2), number);
      const int64_t start = static_cast<int64_t>(random() % 1000);
      const Span span(start, start + static_cast<int64_t>(random() % 50));
      switch (random() % 3) {
        case 0:
          table[id] = span;
          want[id.value] = span;
          break;
        case 1:
          EXPECT_EQ(table.emplace(id, span).second, want.emplace(id.value, span).second);
          break;
        default:
          EXPECT_EQ(table.count(id), want.count(id.value));
      }
    }
    ASSERT_EQ(table.size(), want.size());
    EXPECT_EQ(Entries(table), want);
    for (const auto& [value, span] : want) EXPECT_EQ(table.at(InstrId{value}), span);
    // Taken before the clear, the copy must keep its entries afterwards.
    const SpanTable copy = table;
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find(InstrId{want.begin()->first}), table.end());
    EXPECT_EQ(Entries(copy), want);
    // Cleared last because the checks above still read it; the second round then refills a table
    // that has been used before.
    want.clear();
  }
}

TEST(SpanTable, EqualWhateverTheRoomAndMissingIdsAreRefused) {
  SpanTable small{{InstrId{3}, Span(1, 2)}, {InstrId{9}, Span(4, 4)}};
  SpanTable large;
  // Reserved room and the reverse insertion order must not affect equality.
  large.reserve(1000);
  large.emplace(InstrId{9}, Span(4, 4));
  large.emplace(InstrId{3}, Span(1, 2));
  EXPECT_EQ(small, large);
  large[InstrId{3}] = Span(1, 3);
  EXPECT_FALSE(small == large);
  EXPECT_THROW(small.at(InstrId{5}), std::out_of_range);
  EXPECT_THROW(small[InstrId{0}], std::invalid_argument);
  // Counting the zero id answers 0, whereas operator[] throws for it.
  EXPECT_EQ(small.count(InstrId{0}), 0u);
}

}  // namespace
}  // namespace ruvo::compile::schedule

#include "virtual/scheduling/span.h"

#include <gtest/gtest.h>

#include "virtual/virtual_code_builders.h"

namespace ruvo::compile::schedule {
namespace {

TEST(Span, DurationEqualityAndText) {
  EXPECT_EQ(Span(5, 5).Duration(), 1);
  EXPECT_EQ(Span(12, 40).Duration(), 29);
  EXPECT_EQ(Span(1, 2, true), Span(1, 2));
  EXPECT_FALSE(Span(1, 2) == Span(1, 3));
  EXPECT_EQ(testing::Text(Span(12, 40)), "[12,40]");
  EXPECT_EQ(testing::Text(Span(-3, 2, true)), "[-3,2]");
}

TEST(SpanDeathTest, StartAfterEndIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Span(5, 4), "Check failed: s <= e");
}

}  // namespace
}  // namespace ruvo::compile::schedule

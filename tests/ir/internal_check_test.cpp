/*
 * Pins the wording and the exception type of the RUVO_CHECK family and of RUVO_INTERNAL. Failing
 * statements sit in lambdas that InternalErrorOf runs, and the text it gives back is compared
 * whole, so even a lost space shows. The remaining tests count side effects, to show when operands
 * and streamed values are evaluated, and try the macros as plain statements.
 */
#include "ir/internal_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/refusal.h"

namespace ruvo {
namespace {

using ::ruvo::testing::InternalErrorOf;

constexpr int kLimit = 3;
// Operands are printed after macro expansion: the ge case passes RUVO_TEST_LIMIT and expects
// kLimit in the text.
#define RUVO_TEST_LIMIT kLimit

// The check has to be an expression that yields the pointer, as its result is dereferenced here.
// The parameter name is part of the expected message.
int FirstOf(const int* p) { return *RUVO_CHECK_NOTNULL(p); }

TEST(InternalCheck, FailuresThrowTheTextGlogPrints) {
  const int one = 1;
  const int two = 2;
  const size_t size = 4;
  const int64_t negative = -1;
  const int* none = nullptr;
  struct Case {
    const char* name;
    std::function<void()> fails;
    const char* want;
  };
  // The variable names above are part of the expected texts. A message is appended after a space,
  // so a check without one ends in that space.
  const Case kCases[] = {
      {"condition", [&] { RUVO_CHECK(one > two); }, "Check failed: one > two "},
      {"condition and message", [&] { RUVO_CHECK(one == two) << "for " << one << '/' << 2.5; },
       "Check failed: one == two for 1/2.5"},
      {"false", [&] { RUVO_CHECK(false) << "unreachable"; }, "Check failed: false unreachable"},
      {"eq", [&] { RUVO_CHECK_EQ(one, two) << "ids"; }, "Check failed: one == two (1 vs. 2) ids"},
      {"ne", [&] { RUVO_CHECK_NE(one, 1); }, "Check failed: one != 1 (1 vs. 1) "},
      {"lt", [&] { RUVO_CHECK_LT(two, one); }, "Check failed: two < one (2 vs. 1) "},
      {"le", [&] { RUVO_CHECK_LE(two, one + 0); }, "Check failed: two <= one + 0 (2 vs. 1) "},
      {"gt", [&] { RUVO_CHECK_GT(size - 4, 0u); }, "Check failed: size - 4 > 0u (0 vs. 0) "},
      {"ge", [&] { RUVO_CHECK_GE(one, RUVO_TEST_LIMIT) << "tile"; },
       "Check failed: one >= kLimit (1 vs. 3) tile"},
      // The operands compare as the operator converts them: -1 is no size.
      {"signed against unsigned", [&] { RUVO_CHECK_LT(negative, size); },
       "Check failed: negative < size (-1 vs. 4) "},
      {"not null", [&] { FirstOf(none); }, "'p' Must be non NULL"},
      {"internal", [&] { RUVO_INTERNAL() << "Unknown mode: " << 7; }, "Unknown mode: 7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InternalErrorOf(c.fails), c.want);
  }
}

TEST(InternalCheck, PassingChecksBuildNoMessageAndReturnThePointer) {
  int built = 0;
  // Any evaluation of a streamed operand would raise built above 0.
  const auto count = [&] { return ++built; };
  RUVO_CHECK(true) << count();
  RUVO_CHECK_EQ(2, 2) << count();
  RUVO_CHECK_NE(1, 2) << count();
  RUVO_CHECK_LT(1, 2) << count();
  RUVO_CHECK_LE(2, 2) << count();
  RUVO_CHECK_GT(2, 1) << count();
  RUVO_CHECK_GE(2, 2) << count();
  EXPECT_EQ(built, 0);
  const int value = 5;
  EXPECT_EQ(FirstOf(&value), 5);
}

TEST(InternalCheck, OperandsAreEvaluatedOnce) {
  int calls = 0;
  const auto next = [&] { return ++calls; };
  // A second evaluation for the message would print 2 instead of 1 and leave calls at 2.
  EXPECT_EQ(InternalErrorOf([&] { RUVO_CHECK_EQ(next(), 5); }),
            "Check failed: next() == 5 (1 vs. 5) ");
  EXPECT_EQ(calls, 1);
}

// A failed check is a logic error the host can catch, never an exit; each
// form nests in an unbraced if/else as a plain statement does.
TEST(InternalCheck, IsALogicErrorAndAStatement) {
  const auto check = [](bool in_range, int value) {
    // If the check expanded to an open if, the else below would pair with it and not with
    // in_range.
    if (in_range)
      RUVO_CHECK_GE(value, 0) << "value";
    else
      RUVO_CHECK(value == 0);
    return value;
  };
  EXPECT_EQ(check(true, 1), 1);
  EXPECT_EQ(check(false, 0), 0);
  EXPECT_THAT(::ruvo::testing::RefusalOf<std::logic_error>([&] { check(true, -1); }),
              ::testing::StartsWith("Check failed: value >= 0 (-1 vs. 0) value"));
  EXPECT_EQ(InternalErrorOf([&] { check(false, 2); }), "Check failed: value == 0 ");
}

#undef RUVO_TEST_LIMIT

}  // namespace
}  // namespace ruvo

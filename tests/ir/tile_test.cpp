/*
 * Pins how a Tile prints, what it defaults to and which bounds its constructor refuses.
 */
#include "ir/data_deps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "support/refusal.h"

namespace ruvo::compile {
namespace {

TEST(Tile, PrintsAndDefaultsToZero) {
  std::ostringstream os;
  os << Tile(0, 8, 15, 15);
  EXPECT_EQ(os.str(), "Tile[(0,8), (15,15)]");
  const Dependencies d;
  EXPECT_EQ(d.itile, Tile());
  EXPECT_EQ(d.full_itile, Tile(0, 0, 0, 0));
  EXPECT_EQ(d.op.index(), -1);
  EXPECT_EQ(d.dep_flag, 0);
}

TEST(Tile, NegativeSizesAreInternalErrorsHeightFirst) {
  // Both axes run from 5 down to 4 here and the y-axis is reported, so height is checked before
  // width.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Tile(5, 5, 4, 4); }),
              ::testing::HasSubstr("Found negative sized tile on y-axis"));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Tile(5, 0, 4, 4); }),
              ::testing::HasSubstr("Found negative sized tile on x-axis"));
  // Bounds are inclusive: 3 to 3 has size 1, so 3 to 2 has size 0 and is refused as well.
  EXPECT_EQ(Tile(3, 3, 3, 3).Width(), 1);
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Tile(3, 3, 2, 3); }),
              ::testing::HasSubstr("Found negative sized tile on x-axis"));
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] { Tile(3, 3, 2, 2); }),
              ::testing::HasSubstr("Found negative sized tile on y-axis"));
}

}  // namespace
}  // namespace ruvo::compile

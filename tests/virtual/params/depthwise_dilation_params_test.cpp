/*
 * Checks how a dilated depthwise kernel row is cut into pieces that fit a window of 3, and how
 * those pieces close up into a packed row. A piece is a start and a width; each starts and ends on
 * a tap, so zeros survive only inside it. Every kernel row gets the same cut.
 */
#include "virtual/params/depthwise_dilation_params.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ruvo::compile {
namespace {

using Pieces = std::vector<std::pair<int, int>>;

TEST(DepthwiseConvDilationParameters, CutsRowsIntoWindowPieces) {
  struct Case {
    int width, dilation;
    Pieces pieces, packed;
    int packed_width;
  };
  // Width 3 with dilation 2 puts taps at 0, 2 and 4. The first window covers 0 to 2, the next
  // holds only tap 4, and packing moves that from 4 to 3, for a width of 4.
  const std::vector<Case> cases = {
      {3, 2, {{0, 3}, {4, 1}}, {{0, 3}, {3, 1}}, 4},
      {3, 3, {{0, 1}, {3, 1}, {6, 1}}, {{0, 1}, {1, 1}, {2, 1}}, 3},
      {5, 2, {{0, 3}, {4, 3}, {8, 1}}, {{0, 3}, {3, 3}, {6, 1}}, 7},
      {4, 2, {{0, 3}, {4, 3}}, {{0, 3}, {3, 3}}, 6},
      {1, 2, {{0, 1}}, {{0, 1}}, 1},
      {3, 1, {{0, 3}}, {{0, 3}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << ", dilation " << c.dilation);
    const DepthwiseConvDilationParameters p(2, c.width, c.dilation, 3);
    ASSERT_EQ(p.pieces.size(), 2u);
    EXPECT_EQ(p.pieces[0], c.pieces);
    EXPECT_EQ(p.pieces[1], c.pieces);
    EXPECT_EQ(p.packed_pieces[0], c.packed);
    EXPECT_EQ(p.packed_pieces[1], c.packed);
    EXPECT_EQ(p.packed_width, c.packed_width);
    EXPECT_EQ(p.num_pieces, 2 * static_cast<int>(c.pieces.size()));
  }
  EXPECT_EQ(DepthwiseConvDilationParameters(3, 3, 2, 3).num_pieces, 6);
}

TEST(DepthwiseConvDilationParameters, RefusesSidesAndDilationsItCannotSplit) {
  struct Case {
    int kernel_h, kernel_w, dilation;
    const char* want;
  };
  // The last row needs (3 - 1) * 2000000000 + 1 columns, which the message must report without
  // wrapping.
  const Case cases[] = {
      {0, 3, 2, "Dilated depthwise split: kernel height must be at least 1, got 0"},
      {3, 0, 2, "Dilated depthwise split: kernel width must be at least 1, got 0"},
      {3, 3, 0, "Dilated depthwise split: dilation must be at least 1, got 0"},
      {3, 3, 2000000000, "Dilated depthwise split: dilated row exceeds the int range, got 4000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    try {
      DepthwiseConvDilationParameters(c.kernel_h, c.kernel_w, c.dilation, 3);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

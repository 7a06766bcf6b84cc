/*
 * Checks how DecomposeConvolution cuts an output tile into sub-tiles that fit the accumulator
 * limits and emits a convolution for each. Node and Deps build the layer and its tiles, and
 * Emission holds the code and the caching emitter that successive runs share. A run returns one
 * TileMap per sub-tile and writes the result buffers into accs, which the next run reads when it
 * accumulates. The caller has to size accs to the number of sub-tiles beforehand.
 */
#include "virtual/compile/decompose_convolution.h"

#include <gtest/gtest.h>

#include "support/compile_fixture.h"

namespace ruvo::compile {
namespace {

using instructions::ACC;
using instructions::Buffer;
using instructions::Convolution;
using instructions::DATA;
using instructions::DWConvolution;
using instructions::WEIGHT;
using testing::OfKind;

template <typename Conv = ir::QuantizedConv2d>
Conv Node(int32_t kernel, int32_t stride, ir::Padding padding = {}, int32_t groups = 1) {
  // 16 groups on 16 channels is depthwise, where a kernel sees one input channel; other group
  // counts here use the full 16.
  const int32_t weight_in = groups == 16 ? 1 : 16;
  Conv n = testing::Conv<Conv>(testing::T("x", {1, 16, 16, 16}), testing::T("w", {16, weight_in, kernel, kernel}),
                               groups, 16, testing::T("c", {1, 16, 16, 16}, ir::DataType::Int32));
  n.strides = {stride, stride};
  n.padding = padding;
  return n;
}

Dependencies Deps(Tile itile, Tile otile, int32_t pad_top = 0, int32_t pad_left = 0) {
  // The operator can stay empty because the layer is handed to DecomposeConvolution as an argument
  // of its own.
  return testing::Record(ir::InternalOperator{}, itile, otile, pad_top, pad_left);
}

struct Emission {
  // Has to be declared before emitter, which is built from it: members are initialized in order of
  // declaration.
  instructions::CodeEmitter<instructions::VirtualInstruction> code{std::make_shared<instructions::IdGen>(0)};
  instructions::CachedCodeEmitter emitter{code};

  template <typename Conv>
  std::vector<TileMap> Run(const Conv& n, int limit, std::vector<Buffer<ACC>>& accs, const Dependencies& d,
                           bool accumulate = false, Buffer<DATA> data = {1}) {
    // The limit applies to height and width alike. The 5 and the final 2 come back as zero_point
    // and batch of the emitted convolutions.
    return DecomposeConvolution(emitter, n, limit, limit, accs, data, d.itile, Buffer<WEIGHT>{1}, d, 5, accumulate, false, 2);
  }
};

TEST(DecomposeConvolution, CutsRowBandsTopDownAndLeftToRight) {
  Emission e;
  std::vector<Buffer<ACC>> accs(9);
  const auto maps = e.Run(Node(1, 1), 4, accs, Deps(Tile(0, 0, 9, 9), Tile(0, 0, 9, 9)));
  // The 10 x 10 tile with limit 4 splits into 4, 4 and 2 per side, so the last row and column are
  // smaller.
  const std::vector<Tile> want = {Tile(0, 0, 3, 3), Tile(4, 0, 7, 3), Tile(8, 0, 9, 3),
                                  Tile(0, 4, 3, 7), Tile(4, 4, 7, 7), Tile(8, 4, 9, 7),
                                  Tile(0, 8, 3, 9), Tile(4, 8, 7, 9), Tile(8, 8, 9, 9)};
  ASSERT_EQ(maps.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(maps[k].out_tile, want[k]) << k;
    EXPECT_EQ(maps[k].first_row, want[k].start_y);
    EXPECT_EQ(maps[k].first_col, want[k].start_x);
  }
  // Offset of the sub-tile's first pixel within the output tile: row 4 * width 10 + column 4.
  EXPECT_EQ(maps[4].osub_off, 44);
  const auto convs = OfKind<Convolution>(e.code);
  ASSERT_EQ(convs.size(), 9u);
  EXPECT_EQ(convs[8].toh, 2);
  EXPECT_EQ(convs[8].tow, 2);
  EXPECT_EQ(convs[8].zero_point, 5);
  EXPECT_EQ(convs[8].batch, 2);
  EXPECT_EQ(maps[8].instr_id, convs[8].id);
  // Result buffers are stored in sub-tile order, so a later run can match them by index.
  for (size_t k = 0; k < 9; ++k) EXPECT_EQ(accs[k], convs[k].dest);
}

TEST(DecomposeConvolution, WindowsOfAConvolution) {
  // 3 x 3, stride 1, one padding row and column inside the 12 x 12 input.
  Emission e;
  std::vector<Buffer<ACC>> accs(9);
  const auto maps = e.Run(Node(3, 1), 4, accs, Deps(Tile(0, 0, 11, 11), Tile(0, 0, 11, 11), 1, 1));
  ASSERT_EQ(maps.size(), 9u);
  // Sub-tile 1 starts at output column 4, row 0. One padding column moves its window to input
  // column 4 - 1 = 3.
  EXPECT_EQ(maps[1].in_tile, Tile(3, 0, 11, 8));
  EXPECT_EQ(maps[1].isub_off, 3);
  const auto conv = OfKind<Convolution>(e.code).at(1);
  // Only windows touching the edge keep padding: this one starts at row 0 but at column 3, hence
  // tpad 1 and lpad 0. Its offset is 0 * 12 + 3.
  EXPECT_EQ(conv.tpad, 1);
  EXPECT_EQ(conv.lpad, 0);
  EXPECT_EQ(conv.tih, 9);
  EXPECT_EQ(conv.tiw, 9);
  EXPECT_EQ(conv.inStride, 12);
  EXPECT_EQ(conv.isub_off, 3);
  EXPECT_FALSE(conv.is_transposed);
}

TEST(DecomposeConvolution, WindowsOfATransposedConvolution) {
  // 3 x 3, stride 2, node padding 1 on every side, 8 x 8 input tile.
  Emission e;
  std::vector<Buffer<ACC>> accs(4);
  const auto maps = e.Run(Node<ir::QuantizedTransConv2d>(3, 2, {1, 1, 1, 1}), 4, accs,
                          Deps(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7)));
  ASSERT_EQ(maps.size(), 4u);
  EXPECT_EQ(maps[0].in_tile, Tile(0, 0, 2, 2));
  // Input pixel i reaches outputs 2i - 1 to 2i + 1. The last sub-tile covers 4 to 7 on both axes,
  // which inputs 2 to 4 reach, and its offset is 2 * 8 + 2 = 18. Input 2 starts at output 3, one
  // before the sub-tile, which gives the padding of 1.
  EXPECT_EQ(maps[3].in_tile, Tile(2, 2, 4, 4));
  EXPECT_EQ(maps[3].isub_off, 18);
  const auto convs = OfKind<Convolution>(e.code);
  for (const size_t k : {0u, 3u}) {
    EXPECT_EQ(convs[k].tpad, 1);
    EXPECT_EQ(convs[k].lpad, 1);
    EXPECT_TRUE(convs[k].is_transposed);
  }
  // The depthwise form takes the same windows.
  Emission dw;
  std::vector<Buffer<ACC>> dw_accs(4);
  dw.Run(Node<ir::QuantizedTransConv2d>(3, 2, {1, 1, 1, 1}, 16), 4, dw_accs, Deps(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7)));
  const auto dws = OfKind<DWConvolution>(dw.code);
  ASSERT_EQ(dws.size(), 4u);
  EXPECT_EQ(dws[3].isub_off, 18);
  EXPECT_EQ(dws[3].tpad, 1);
  EXPECT_EQ(dws[3].tih, 3);
}

TEST(DecomposeConvolution, ChainsAccumulatorsOverInputSlices) {
  Emission e;
  const auto d = Deps(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7));
  std::vector<Buffer<ACC>> accs(4);
  e.Run(Node(1, 1), 4, accs, d, false, {1});
  // A copy is needed because the second run overwrites accs with its own results.
  const auto first = accs;
  e.Run(Node(1, 1), 4, accs, d, true, {2});
  const auto convs = OfKind<Convolution>(e.code);
  ASSERT_EQ(convs.size(), 8u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(convs[k].acc.id, 0);
    // The second run reads the buffers of the first as its addends, sub-tile by sub-tile.
    EXPECT_EQ(convs[4 + k].acc, first[k]);
    EXPECT_TRUE(convs[4 + k].accumulate);
    EXPECT_EQ(accs[k], convs[4 + k].dest);
  }
}

TEST(DecomposeConvolution, ARepeatAppendsNothingButTakesIds) {
  Emission e;
  const auto d = Deps(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7));
  std::vector<Buffer<ACC>> accs(4), again(4);
  e.Run(Node(1, 1), 4, accs, d);
  // A store behind the four convolutions makes the end of the code differ from the position of the
  // originals.
  instructions::StoreTile store;
  store.id = instructions::InstrId::Make(0, 100);
  e.code.insertAt(store, e.code.end());
  const auto maps = e.Run(Node(1, 1), 4, again, d);
  EXPECT_EQ(e.code.size(), 5u);
  EXPECT_EQ(again, accs);
  // On a repeat the map names the last instruction in the code, here the store, and not the
  // convolution found again. Code that uses instr_id must not expect a convolution there.
  for (const auto& m : maps) EXPECT_EQ(m.instr_id, instructions::InstrId::Make(0, 100));
  // The first run takes ids 1 to 4 and the repeat uses up 5 to 8, for buffers and instructions
  // alike, so 9 is next.
  EXPECT_EQ(e.code.id_gen()->NewBuffer<ACC>().id, 9);
  EXPECT_EQ(e.code.id_gen()->NewInstrId(), instructions::InstrId::Make(0, 9));
}

// A kernel-1, stride-2 transposed convolution reaches no odd row or column:
// such a sub-tile reads the input pixel before it, whose tap lands one
// before the sub-tile, and adds it onto zeros.
TEST(DecomposeConvolution, TransposedSubTileThatNoTapReachesReadsThePixelBefore) {
  Emission e;
  std::vector<Buffer<ACC>> accs(64);
  const auto maps =
      e.Run(Node<ir::QuantizedTransConv2d>(1, 2), 1, accs, Deps(Tile(0, 0, 3, 3), Tile(0, 0, 7, 7)));
  ASSERT_EQ(maps.size(), 64u);
  // With limit 1 the 8 x 8 output has one sub-tile per pixel; this is row 5, column 3. Halved and
  // rounded down, that reads input row 2, column 1, whose tap lands on row 4, column 2.
  const TileMap& gap = maps[5 * 8 + 3];
  EXPECT_EQ(gap.in_tile, Tile(1, 2, 1, 2));
  const auto& conv = std::get<Convolution>(e.code(gap.instr_id));
  EXPECT_EQ(conv.tpad, 1);
  EXPECT_EQ(conv.lpad, 1);
  EXPECT_TRUE(conv.accumulate);
  // Run was called without accumulate, so the zeros need a convolution of their own, placed
  // directly before the one that adds onto them.
  const auto& zeros = std::get<Convolution>(e.code(*std::prev(e.code.getIt(gap.instr_id))));
  EXPECT_EQ(zeros.dest, conv.acc);
  EXPECT_FALSE(zeros.accumulate);
}

TEST(DecomposeConvolution, Refusals) {
  Emission e;
  // Four sub-tiles but room for two: the third access fails with the text of the standard
  // library's vector::at.
  std::vector<Buffer<ACC>> accs(2);
  EXPECT_EQ(testing::RefusalOf<std::out_of_range>(
                [&] { e.Run(Node(1, 1), 4, accs, Deps(Tile(0, 0, 7, 7), Tile(0, 0, 7, 7))); }),
            "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  // The two convolutions emitted before the failure stay in the code; nothing is rolled back.
  EXPECT_EQ(e.code.size(), 2u);
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks how convolution weights are laid out as bytes in a layer's record, and which layers are
 * refused. Most tests build a graph around one convolution "c", whose weights and input zero point
 * are the constants "c_w" and "c_iz", pass it to ComputeConvParameters and compare bytes at
 * hand-derived indices. With 32 lanes a block of an ordinary convolution is 32 x 32 = 1024 bytes,
 * output lane e selecting the row and input lane l the column, or the reverse for a vertical
 * architecture. The last test calls the in-place transpose directly.
 */
#include "virtual/params/conv_params.h"

#include <functional>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/ccfg.h"
#include "support/layer_params_fixture.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::AddConvLayer;
using testing::IndexedWeights;
using testing::ParamArch;
using testing::T;

const CCfg kCfg;

Tensor Input(InternalGraph& g, int32_t channels) {
  return testing::AddVar(g, T("x", {1, channels, 8, 8}, DataType::UInt8));
}

// The record of the graph's convolution "c".
ConvParameters Params(const InternalGraph& g, const vyn::Arch& arch, const SmallChannelSet& small = {}) {
  // Relations are built anew on each call, so edits made to the graph between calls are taken into
  // account.
  const Relations rel(g);
  return ComputeConvParameters(*testing::Find<ir::QuantizedConv2d>(g, "c"), rel, arch, kCfg, small);
}

// The conversion wraps modulo 256, so -1 becomes 255 and the bit pattern of each weight is kept.
std::vector<uint8_t> Bytes(const std::vector<int8_t>& w) { return {w.begin(), w.end()}; }

TEST(ConvParameters, OneByOneBlockIsTheWeightsOrTheirTranspose) {
  InternalGraph g;
  const std::vector<int8_t> w = IndexedWeights(32 * 32);
  AddConvLayer(g, Input(g, 32), "c", {32, 32, 1, 1}, w, 1, {1, 1}, 7);
  const ConvParameters h = Params(g, ParamArch(32));
  EXPECT_EQ(h.data, Bytes(w));
  EXPECT_EQ(h.input_zero_point, 7);
  EXPECT_EQ(h.offset, 0);

  // The vertical direction swaps the two lanes: the weight of output 2 and input 5 moves from 2 *
  // 32 + 5 = 69 to 5 * 32 + 2 = 162.
  const ConvParameters v = Params(g, ParamArch(32, vyn::Arch::Vertical));
  ASSERT_EQ(v.data.size(), 1024u);
  for (int e = 0; e < 32; ++e) {
    for (int l = 0; l < 32; ++l) ASSERT_EQ(v.data[l * 32 + e], static_cast<uint8_t>(w[e * 32 + l])) << e << "," << l;
  }
}

TEST(ConvParameters, BlocksRunOverOutputBlockInputBlockAndKernelPoint) {
  InternalGraph g;
  const std::vector<int8_t> w = IndexedWeights(64 * 64 * 9);
  AddConvLayer(g, Input(g, 64), "c", {64, 64, 3, 3}, w);
  const ConvParameters p = Params(g, ParamArch(32));
  // The 2 output blocks, 2 input blocks and 9 kernel points give 36 blocks of 1024 bytes, with no
  // padding added.
  ASSERT_EQ(p.data.size(), w.size());
  // Output block 1, input block 0, kernel point (2, 1) is block 25.
  for (int e = 0; e < 32; ++e) {
    for (int l = 0; l < 32; ++l) {
      // The kernel point varies fastest, then the input block: (1 * 2 + 0) * 9 + 7 = 25, where 7
      // is 2 * 3 + 1. The source is ordered by output, input and point, hence the factors 64 and
      // 9.
      ASSERT_EQ(p.data[25 * 1024 + e * 32 + l], static_cast<uint8_t>(w[((32 + e) * 64 + l) * 9 + 7]));
    }
  }
  // The same layer as a transposed convolution lays out alike.
  const Relations rel(g);
  // This operator never joins the graph. It only names tensors whose constants the graph already
  // holds, which is enough for rel to find their values.
  auto trans = testing::Conv<ir::QuantizedTransConv2d>(T("x"), T("c_w", {64, 64, 3, 3}), 1, 64, T("t"));
  trans.input_zero_point = testing::ZeroPointT("c_iz");
  EXPECT_EQ(ComputeConvParameters(trans, rel, ParamArch(32), kCfg, {}).data, p.data);
}

TEST(ConvParameters, DepthwiseRunsOneLanePerOutputChannelNeverTransposed) {
  InternalGraph g;
  const std::vector<int8_t> w = IndexedWeights(64 * 9);
  AddConvLayer(g, Input(g, 64), "c", {64, 1, 3, 3}, w, 64);
  // Both directions must give the same bytes, as a depthwise kernel has no input lane to swap
  // with.
  for (const auto direction : {vyn::Arch::Horizontal, vyn::Arch::Vertical}) {
    const ConvParameters p = Params(g, ParamArch(32, direction));
    ASSERT_EQ(p.data.size(), 576u);
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 9; ++k) {
        for (int c = 0; c < 32; ++c) {
          // Source channels hold their 9 points together, while the result holds 32 channels per
          // point. For i = 1, k = 2, c = 3 the byte at 11 * 32 + 3 = 355 comes from weight 35 * 9
          // + 2 = 317.
          ASSERT_EQ(p.data[(i * 9 + k) * 32 + c], static_cast<uint8_t>(w[(i * 32 + c) * 9 + k]));
        }
      }
    }
  }
}

TEST(ConvParameters, DilatedDepthwiseRowsArePackedByPiece) {
  InternalGraph g;
  const std::vector<int8_t> w = IndexedWeights(32 * 9);
  AddConvLayer(g, Input(g, 32), "c", {32, 1, 3, 3}, w, 32, {2, 2});
  const ConvParameters p = Params(g, ParamArch(32));
  // Only the width is spread out: 3 rows of 4 packed columns and 32 lanes make 384 bytes. The
  // dilated row is 5 wide, and its zero between taps 1 and 2 falls between two pieces and is
  // dropped.
  ASSERT_EQ(p.data.size(), 384u);
  // Packed row: tap 0, the zero between taps 0 and 1, tap 1, then tap 2.
  for (int y = 0; y < 3; ++y) {
    for (int c = 0; c < 32; ++c) {
      const int row = y * 4 * 32;
      ASSERT_EQ(p.data[row + c], static_cast<uint8_t>(w[c * 9 + y * 3]));
      ASSERT_EQ(p.data[row + 32 + c], 0);
      ASSERT_EQ(p.data[row + 64 + c], static_cast<uint8_t>(w[c * 9 + y * 3 + 1]));
      ASSERT_EQ(p.data[row + 96 + c], static_cast<uint8_t>(w[c * 9 + y * 3 + 2]));
    }
  }
  // One dilation of 1 keeps the kernel as it is.
  InternalGraph one;
  AddConvLayer(one, Input(one, 32), "c", {32, 1, 3, 3}, w, 32, {2, 1});
  // 3 x 3 points of 32 lanes make 288 bytes, with no zero column inserted.
  EXPECT_EQ(Params(one, ParamArch(32)).data.size(), 288u);
}

TEST(ConvParameters, SmallChannelLayerPacksSubKernelPointsIntoLanes) {
  InternalGraph g;
  const std::vector<int8_t> w = IndexedWeights(32 * 32 * 9);
  AddConvLayer(g, Input(g, 32), "c", {32, 32, 3, 3}, w);
  // Kernel point (y, x) -> (sub-kernel, rank) of the 3 x 3 split with 4 points a pass.
  const std::map<std::pair<int, int>, std::pair<int, int>> place = {
      {{0, 0}, {0, 0}}, {{0, 1}, {0, 1}}, {{1, 0}, {0, 2}}, {{1, 1}, {0, 3}}, {{0, 2}, {1, 0}},
      {{1, 2}, {1, 1}}, {{2, 2}, {1, 2}}, {{2, 0}, {2, 0}}, {{2, 1}, {2, 1}}};
  // Three sub-kernels of 1024 bytes. They hold 4, 3 and 2 points, and the lanes of the unused
  // ranks stay zero.
  std::vector<uint8_t> want(3072, 0);
  for (const auto& [point, at] : place) {
    for (int e = 0; e < 32; ++e) {
      for (int l = 0; l < 8; ++l) {
        // Four ranks of 8 input lanes fill one row of 32, so only the first 8 input channels of
        // the weights are kept. Point (2, 1) goes to sub-kernel 2, rank 1: for e = l = 0, byte
        // 2048 + 8 = 2056 takes weight 7.
        want[at.first * 1024 + e * 32 + at.second * 8 + l] =
            static_cast<uint8_t>(w[(e * 32 + l) * 9 + point.first * 3 + point.second]);
      }
    }
  }
  // Naming the input tensor "x" in the set is what selects this layout; with the default empty set
  // the layer gets ordinary blocks.
  EXPECT_EQ(Params(g, ParamArch(32), {"x"}).data, want);

  const ConvParameters v = Params(g, ParamArch(32, vyn::Arch::Vertical), {"x"});
  ASSERT_EQ(v.data.size(), 3072u);
  for (int e = 0; e < 32; ++e) {
    // The transpose works on a whole sub-kernel, so the packed lane 8 + l becomes the row. Rank 1
    // of the last sub-kernel is sampled here.
    for (int l = 0; l < 8; ++l) ASSERT_EQ(v.data[2048 + (8 + l) * 32 + e], want[2048 + 32 * e + 8 + l]);
  }
}

TEST(ConvParameters, RefusesWeightsAndArchitecturesItCannotLayOut) {
  struct Case {
    const char* want;
    std::function<void(InternalGraph&, vyn::Arch&)> change;
  };
  // Swaps the producer of "c_w" in place, so the convolution keeps its own weight tensor and its
  // position in the operator list.
  const auto replace_weights = [](InternalGraph& g, ir::InternalOperator node) {
    for (auto& n : g.operators) {
      if (n.Visit(GetTensor{}).id == "c_w") n = std::move(node);
    }
  };
  const std::vector<Case> cases = {
      {"Tensor 'c_w' must be produced by a constant of kind Int8VecConstant",
       [&](InternalGraph& g, vyn::Arch&) {
         replace_weights(g, ir::InternalOperator{ir::FloatVecConstant{{}, T("c_w", {32, 32, 1, 1})}});
       }},
      {"Weight tensor 'c_w' holds 1023 values, not the product of its dimensions",
       [&](InternalGraph& g, vyn::Arch&) {
         // One value short of 32 * 32 * 1 * 1 = 1024.
         replace_weights(g, ir::InternalOperator{ir::Int8VecConstant{std::vector<int8_t>(1023), T("c_w")}});
       }},
      {"Convolution 'c' needs dilations of at least 1",
       [](InternalGraph& g, vyn::Arch&) { g.operators.back().get<ir::QuantizedConv2d>()->dilations = {0, 1}; }},
      {"Constant tensor has no values: c_iz",
       [](InternalGraph& g, vyn::Arch&) {
         for (auto& n : g.operators) {
           if (auto* zp = n.get<ir::Int32VecConstant>()) zp->data.clear();
         }
       }},
      {"Arch w_width must be 8 for layer parameters, got 4",
       [](InternalGraph&, vyn::Arch& arch) { arch.w_width = 4; }},
      {"Arch channels must be at least 1, got 0", [](InternalGraph&, vyn::Arch& arch) { arch.channels = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    InternalGraph g;
    // Each case starts from a fresh valid layer, so the one change applied to it is the sole cause
    // of the refusal.
    AddConvLayer(g, Input(g, 32), "c", {32, 32, 1, 1}, IndexedWeights(1024));
    vyn::Arch arch = ParamArch(32);
    c.change(g, arch);
    EXPECT_EQ(testing::RefusalOf([&] { Params(g, arch); }), c.want);
  }

  // Output channels that are not whole blocks, with whole input blocks.
  InternalGraph narrow;
  // 16 * 32 = 512 weights match the dimensions, so the value count cannot be what is refused.
  AddConvLayer(narrow, Input(narrow, 32), "c", {16, 32, 1, 1}, IndexedWeights(512));
  EXPECT_EQ(testing::RefusalOf([&] { Params(narrow, ParamArch(32)); }),
            "Convolution 'c' has 16 output channels, not a multiple of Arch channels");
  InternalGraph thin;
  AddConvLayer(thin, Input(thin, 16), "c", {32, 16, 1, 1}, IndexedWeights(512));
  EXPECT_EQ(testing::RefusalOf([&] { Params(thin, ParamArch(32)); }),
            "Convolution 'c' has 16 input channels, not a multiple of Arch channels");
  InternalGraph zero;
  // A zero kernel height makes the product 0, which the empty weights match, so the dimensions
  // themselves have to be checked.
  AddConvLayer(zero, Input(zero, 32), "c", {32, 32, 0, 1}, {});
  EXPECT_EQ(testing::RefusalOf([&] { Params(zero, ParamArch(32)); }),
            "Weight tensor 'c_w' needs dimensions of at least 1");
}

TEST(ConvParameters, MissingProducersAndShortShapesAreOutOfRange) {
  InternalGraph g;
  const Tensor x = Input(g, 32);
  // The operator is added without a constant for "w", so the lookup of its producer fails.
  g.operators.emplace_back(testing::Conv(x, T("w", {32, 32, 1, 1}), 1, 32, T("c")));
  EXPECT_THROW(Params(g, ParamArch(32)), std::out_of_range);

  InternalGraph flat;
  // The 1024 values still match the product of the three dimensions; what fails is the fourth one
  // being absent.
  AddConvLayer(flat, Input(flat, 32), "c", {32, 32, 1}, IndexedWeights(1024));
  EXPECT_THROW(Params(flat, ParamArch(32)), std::out_of_range);
}

TEST(TransposeIOLowChannels, SwapsWithinEachLeadingBlock) {
  std::vector<int8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Two blocks of 2 x 2 are transposed, 1 2 3 4 becoming 1 3 2 4. The ninth value lies past them
  // and must stay put.
  TransposeIOLowChannels(bytes, 2, 1, 1, 1, 2);
  EXPECT_EQ(bytes, (std::vector<int8_t>{1, 3, 2, 4, 5, 7, 6, 8, 9}));
  // With a block count of 0 nothing is touched.
  TransposeIOLowChannels(bytes, 2, 1, 1, 1, 0);
  EXPECT_EQ(bytes, (std::vector<int8_t>{1, 3, 2, 4, 5, 7, 6, 8, 9}));
}

}  // namespace
}  // namespace ruvo::compile

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "arithmetic/upsampling_entry.h"
#include "interpreter/concatenate.h"
#include "interpreter/quantized_elementwise.h"
#include "interpreter/quantized_pooling.h"
#include "interpreter/quantized_upsampling.h"
#include "support/refusal.h"
#include "support/tensor_shapes.h"

namespace ruvo::execute {
namespace {

using quantized_ops::QuantParams;
using ruvo::testing::Shape4;
using ruvo::testing::T;

TEST(QuantizedMaxPool, WindowsAndPadding) {
  ir::MaxPool2d n;
  n.input = T(ir::DataType::UInt8, Shape4(1, 1, 2, 2));
  n.output = T(ir::DataType::UInt8, Shape4(1, 1, 1, 1));
  n.kernel_height = n.kernel_width = 2;
  n.strides = {2, 2};
  const std::vector<uint8_t> x = {1, 5, 3, 2};
  uint8_t out = 0;
  interpreter::MaxPool2dQuantized(&out, x.data(), n);
  EXPECT_EQ(out, 5);
  // Int8 with padding 2 on top: the first output row's window is all padding.
  n.input.type = n.output.type = ir::DataType::Int8;
  n.padding = {2, 0, 0, 0};
  n.strides = {1, 1};
  n.kernel_height = n.kernel_width = 1;
  n.output = T(ir::DataType::Int8, Shape4(1, 1, 4, 2));
  const std::vector<int8_t> s = {-5, 7, 3, -100};
  std::vector<int8_t> so(8);
  interpreter::MaxPool2dQuantized(so.data(), s.data(), n);
  EXPECT_EQ(so, (std::vector<int8_t>{-128, -128, -128, -128, -5, 7, 3, -100}));
}

// Every output the maximum of its window's taps inside the input, the type's
// minimum for a window of padding alone.
template <typename X>
std::vector<X> NaiveMaxPool(const ir::MaxPool2d& n, const std::vector<X>& x) {
  const auto& i = n.input.shape.shape;
  const auto& o = n.output.shape.shape;
  std::vector<X> y(n.output.shape.size);
  for (int32_t p = 0; p < o[0] * o[1]; ++p) {
    for (int32_t oy = 0; oy < o[2]; ++oy) {
      for (int32_t ox = 0; ox < o[3]; ++ox) {
        X best = std::numeric_limits<X>::min();
        for (int32_t ky = 0; ky < n.kernel_height; ++ky) {
          for (int32_t kx = 0; kx < n.kernel_width; ++kx) {
            const int32_t iy = oy * n.strides.h - n.padding.top + ky;
            const int32_t ix = ox * n.strides.w - n.padding.left + kx;
            if (iy < 0 || iy >= i[2] || ix < 0 || ix >= i[3]) continue;
            best = std::max(best, x[(p * i[2] + iy) * i[3] + ix]);
          }
        }
        y[(p * o[2] + oy) * o[3] + ox] = best;
      }
    }
  }
  return y;
}

// Random values pooled by the vector and the plain loops against the window loop.
template <typename X>
void ExpectTheWindowLoop(std::mt19937_64& rng, ir::MaxPool2d& n) {
  std::vector<X> x(n.input.shape.size);
  for (auto& v : x) v = static_cast<X>(rng());
  const std::vector<X> want = NaiveMaxPool(n, x);
  for (const bool vectors : {true, false}) {
    SCOPED_TRACE(vectors ? "vector loops" : "plain loops");
    std::vector<X> got(n.output.shape.size, 0x55);
    interpreter::MaxPool2dQuantized(got.data(), x.data(), n, vectors);
    ASSERT_EQ(got, want);
  }
}

template <typename X>
void CompareMaxPool(std::mt19937_64& rng, ir::DataType type) {
  const auto draw = [&](int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
  };
  ir::MaxPool2d n;
  n.kernel_height = draw(1, 4);
  n.kernel_width = draw(1, 4);
  n.strides = {draw(1, 3), draw(1, 3)};
  // Padding up to the window, so that some windows hold padding alone.
  n.padding = {draw(0, n.kernel_height), draw(0, n.kernel_height), draw(0, n.kernel_width),
               draw(0, n.kernel_width)};
  // At least one window per row and column; rows past two 64-byte vectors
  // of output, so that full vectors and every remainder are reached.
  const int32_t h = draw(n.kernel_height, 12), w = draw(n.kernel_width, 300);
  const int32_t batch = draw(1, 2), channels = draw(1, 3);
  const int32_t ho = (h + n.padding.top + n.padding.bottom - n.kernel_height) / n.strides.h + 1;
  const int32_t wo = (w + n.padding.left + n.padding.right - n.kernel_width) / n.strides.w + 1;
  n.input = T(type, Shape4(batch, channels, h, w));
  n.output = T(type, Shape4(batch, channels, ho, wo));
  ExpectTheWindowLoop<X>(rng, n);
}

TEST(QuantizedMaxPool, MatchesTheWindowLoopOnRandomShapes) {
  std::mt19937_64 rng(5489);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    CompareMaxPool<uint8_t>(rng, ir::DataType::UInt8);
    CompareMaxPool<int8_t>(rng, ir::DataType::Int8);
  }
}

// Unit strides with outputs as wide as the rows pool whole planes, rows end
// to end, 64 vectors at a time: planes across that count, rows fewer than
// the window, windows up to seven wide and padding only across.
TEST(QuantizedMaxPool, RowsEndToEndAcrossChunksAndWideWindows) {
  struct Case {
    int32_t h, w, kh, kw;
    ir::Padding padding;  // top, bottom, left, right
  };
  const Case kCases[] = {
      {20, 20, 5, 5, {2, 2, 2, 2}},   // 400 bytes: a vector of 16 at the end
      {64, 64, 3, 3, {1, 1, 1, 1}},   // one whole chunk
      {64, 65, 7, 7, {3, 3, 3, 3}},   // a second chunk of one vector
      {131, 33, 5, 5, {2, 2, 2, 2}},  // chunks ending inside rows
      {3, 90, 5, 5, {2, 2, 2, 2}},    // every vector misses rows
      {40, 130, 3, 6, {0, 0, 2, 3}},  // fewer output rows, a width not unrolled
      {9, 17, 2, 2, {2, 0, 1, 0}},    // windows of padding alone
  };
  std::mt19937_64 rng(77);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.h << "x" << c.w << " window " << c.kh << "x" << c.kw);
    for (const ir::DataType type : {ir::DataType::UInt8, ir::DataType::Int8}) {
      ir::MaxPool2d n;
      n.kernel_height = c.kh;
      n.kernel_width = c.kw;
      n.strides = {1, 1};
      n.padding = c.padding;
      const int32_t ho = c.h + c.padding.top + c.padding.bottom - c.kh + 1;
      n.input = T(type, Shape4(2, 3, c.h, c.w));
      n.output = T(type, Shape4(2, 3, ho, c.w));
      if (type == ir::DataType::UInt8) {
        ExpectTheWindowLoop<uint8_t>(rng, n);
      } else {
        ExpectTheWindowLoop<int8_t>(rng, n);
      }
    }
  }
}

TEST(QuantizedUpsampling, AlignCornersBilinearAndConstants) {
  // Rows [10, 13], [10, 13] to 3x3: the middle column's fraction is 0.5
  // (multiplier 16384, shift 0): 10 + ((3 * 16384 + 16384) >> 15) = 12.
  const std::vector<uint8_t> x = {10, 13, 10, 13};
  std::vector<uint8_t> out(9);
  const float s = quantized_ops::UpsamplingScale(2, 3, "align_corners");
  EXPECT_EQ(s, 0.5f);
  quantized_ops::Upsampling(out.data(), x.data(), Shape4(1, 1, 2, 2), Shape4(1, 1, 3, 3), s, s,
                            "align_corners", "bilinear");
  EXPECT_EQ(out, (std::vector<uint8_t>{10, 12, 13, 10, 12, 13, 10, 12, 13}));
  // A constant tensor stays constant under every mode, an output of one row too.
  const std::vector<int8_t> c(6, -7);
  for (const char* mode : {"align_corners", "half_pixel", ""}) {
    SCOPED_TRACE(mode);
    std::vector<int8_t> co(5 * 7);
    quantized_ops::Upsampling(co.data(), c.data(), Shape4(1, 1, 2, 3), Shape4(1, 1, 5, 7),
                              quantized_ops::UpsamplingScale(2, 5, mode),
                              quantized_ops::UpsamplingScale(3, 7, mode), mode, "linear");
    EXPECT_EQ(co, std::vector<int8_t>(co.size(), -7));
  }
  EXPECT_EQ(quantized_ops::UpsamplingScale(4, 1, "align_corners"), 0.0f);
}

TEST(QuantizedUpsampling, NearestRowsAndUnknownMethod) {
  // 2x2 to 4x4 nearest takes the floor of the source coordinate, as the float
  // model does: 0, 0.5, 1, 1.5 read rows 0, 0, 1, 1; half_pixel's -0.25,
  // 0.25, 0.75, 1.25 read 0, 0, 0, 1. align_corners rounds 0, 1/3, 2/3, 1,
  // and 3 to 5 rows its 0.5 and 1.5 up.
  const std::vector<uint8_t> x = {1, 2, 3, 4};
  const struct {
    const char* mode;
    std::vector<uint8_t> want;
  } kCases[] = {
      {"", {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
      {"half_pixel", {1, 1, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2, 3, 3, 3, 4}},
      {"align_corners", {1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    std::vector<uint8_t> out(16);
    quantized_ops::Upsampling(out.data(), x.data(), Shape4(1, 1, 2, 2), Shape4(1, 1, 4, 4),
                              quantized_ops::UpsamplingScale(2, 4, c.mode),
                              quantized_ops::UpsamplingScale(2, 4, c.mode), c.mode, "nearest_neighbor");
    EXPECT_EQ(out, c.want);
  }
  const std::vector<uint8_t> column = {1, 2, 3};
  std::vector<uint8_t> rows(5);
  quantized_ops::Upsampling(rows.data(), column.data(), Shape4(1, 1, 3, 1), Shape4(1, 1, 5, 1),
                            quantized_ops::UpsamplingScale(3, 5, "align_corners"), 1.0f, "align_corners",
                            "nearest_neighbor");
  EXPECT_EQ(rows, (std::vector<uint8_t>{1, 2, 2, 3, 3}));
  std::vector<uint8_t> out(16, 9);
  try {
    quantized_ops::Upsampling(out.data(), x.data(), Shape4(1, 1, 2, 2), Shape4(1, 1, 4, 4), 0.5f,
                              0.5f, "", "cubic");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown upsampling method: cubic");
  }
  EXPECT_EQ(out, std::vector<uint8_t>(16, 9));
}

TEST(Concatenate, ChannelBlocksPerBatch) {
  const ir::Tensor a = T(ir::DataType::UInt8, Shape4(2, 2, 1, 1));
  const ir::Tensor b = T(ir::DataType::UInt8, Shape4(2, 3, 1, 1));
  const std::vector<uint8_t> xa = {1, 2, 3, 4}, xb = {5, 6, 7, 8, 9, 10};
  std::vector<uint8_t> out(10);
  interpreter::Concatenate<uint8_t>(out.data(), {{xa.data(), &a}, {xb.data(), &b}},
                                    Shape4(2, 5, 1, 1));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 5, 6, 7, 3, 4, 8, 9, 10}));
}

TEST(Concatenate, ChannelsMustAddUp) {
  const ir::Tensor a = T(ir::DataType::UInt8, Shape4(1, 2, 1, 1));
  const uint8_t x[2] = {};
  uint8_t out[4];
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                interpreter::Concatenate<uint8_t>(out, {{x, &a}, {x, &a}}, Shape4(1, 3, 1, 1));
              }),
              ::testing::ContainsRegex("expected_depth == out_shape.shape.at\\(1\\)"));
}

TEST(QuantizedElementwise, AddAndMulRoundToEven) {
  const ir::Shape one = Shape4(1, 1, 1, 2);
  // lhs 10 at 0.5 and rhs 20 at 0.5 into scale 1: 5 + 10 = 15; lhs at 0.25:
  // 2.5 -> 2, and 14 at 0.25: 3.5 -> 4.
  const std::vector<uint8_t> l = {10, 14}, r = {20, 0};
  std::vector<uint8_t> out(2);
  quantized_ops::QuantizedAdd(out.data(), l.data(), r.data(), {0.5f, 0}, {0.5f, 0}, {1.0f, 0}, one);
  EXPECT_EQ(out, (std::vector<uint8_t>{15, 7}));
  quantized_ops::QuantizedAdd(out.data(), l.data(), r.data(), {0.25f, 0}, {0.5f, 0}, {1.0f, 0}, one);
  EXPECT_EQ(out, (std::vector<uint8_t>{12, 4}));
  const std::vector<int8_t> sl = {100, -100}, sr = {100, -100};
  std::vector<int8_t> so(2);
  quantized_ops::QuantizedAdd(so.data(), sl.data(), sr.data(), {1.0f, 0}, {1.0f, 0}, {1.0f, 0}, one);
  EXPECT_EQ(so, (std::vector<int8_t>{127, -128}));
  // 4 * 6 * 0.25 = 6; (4 - 10) * 6 * 0.25 = -9 saturates to 0.
  const std::vector<uint8_t> ml = {4, 4}, mr = {6, 6};
  quantized_ops::QuantizedMul(out.data(), ml.data(), mr.data(), {0.5f, 0}, {0.5f, 0}, {1.0f, 0}, one);
  EXPECT_EQ(out[0], 6);
  quantized_ops::QuantizedMul(out.data(), ml.data(), mr.data(), {0.5f, 10}, {0.5f, 0}, {1.0f, 0}, one);
  EXPECT_EQ(out[0], 0);
}

TEST(QuantizedElementwise, LeakyHardSwishAndSilu) {
  // Output scale 0.5, then 1: -5 * 0.1 = -0.5 rounds away from zero to -1.
  const std::vector<int8_t> x = {-5, 127, 3};
  std::vector<int8_t> out(3);
  quantized_ops::QuantizedLeakyRelu(out.data(), x.data(), 3, {1.0f, 0}, {0.5f, 0}, 0.1);
  EXPECT_EQ(out, (std::vector<int8_t>{-1, 127, 6}));  // -0.5 / 0.5 = -1; 254 -> 127; 6
  quantized_ops::QuantizedLeakyRelu(out.data(), x.data(), 3, {1.0f, 0}, {1.0f, 0}, 0.1);
  EXPECT_EQ(out, (std::vector<int8_t>{-1, 127, 3}));
  // Hard-swish at scale 1: -3 and below give 0, 3 and above the value itself,
  // 1 gives 1 * 4 / 6 = 0.667 -> 1.
  const std::vector<int8_t> h = {-4, -3, 1, 3, 5};
  std::vector<int8_t> ho(5);
  quantized_ops::QuantizedHardSwish(ho.data(), h.data(), Shape4(1, 1, 1, 5), {1.0f, 0}, {1.0f, 0});
  EXPECT_EQ(ho, (std::vector<int8_t>{0, 0, 1, 3, 5}));
  // SiLU of 0: sigmoid 0.5 (quantised to 64 at 1/128), times 0 is 0; of 4 at
  // scale 1: sigmoid(4) = 0.982 -> 126 at 1/128, 4 * 126 / 128 = 3.94 -> 4.
  const std::vector<uint8_t> s = {0, 4};
  std::vector<uint8_t> o(2);
  quantized_ops::QuantizedSiLU(o.data(), s.data(), Shape4(1, 1, 1, 2), {1.0f, 0},
                               {1.0f / 128, 0}, {1.0f, 0});
  EXPECT_EQ(o, (std::vector<uint8_t>{0, 4}));
}

}  // namespace
}  // namespace ruvo::execute

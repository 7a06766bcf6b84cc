/*
 * Checks the packed integer convolution kernel by running the same random bytes through it and
 * through simple loops, then comparing the 32-bit sums element by element. Fixed case tables or a
 * random generator produce a node whose shapes agree with each other, and the node sizes the
 * input, weight and output buffers. A kernel is built from the node, given its weights, switched
 * to an instruction set and then run; other tests go through the one-call entry points instead.
 * Expected values come from the loops written here or from the direct loop in the reference
 * header. Tests that change the OpenMP thread count save it first and put it back at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "interpreter/dnnl_ops.h"
#include "interpreter/quantized_conv.h"
#include "interpreter/quantized_conv_impl.h"
#include "interpreter/quantized_conv_kernel.h"
#include "interpreter/quantized_conv_reference.h"
#include "support/refusal.h"
#include "support/tensor_shapes.h"

namespace ruvo::execute {
namespace {

using interpreter::KernelIsa;
using interpreter::QuantizedConvKernel;
using ruvo::testing::Shape4;
using ruvo::testing::T;

// Labels the failure trace of ExpectOnEveryIsa. The switch has no default, so an enumerator
// without a case falls through to "?".
const char* IsaName(KernelIsa isa) {
  switch (isa) {
    case KernelIsa::kPlain: return "plain";
    case KernelIsa::kAvx2: return "avx2";
    case KernelIsa::kAvx512: return "avx512";
  }
  return "?";
}

// One row of a case table, filled by position, so the field order is part of every initializer
// below. Kernel, stride, dilation and padding each hold a single number used for both axes; uneven
// shapes come from RandomConv.
struct ConvCase {
  const char* name;
  int32_t cin, cout, groups, k, stride, dilation, pad;
  int32_t izp, wzp;
  // Last and defaulted, so rows with one image leave it out.
  int32_t batch = 1;
};

// The output of a transposed convolution grows with the stride where that of
// a convolution shrinks.
template <typename Node>
Node MakeNode(const ConvCase& c, ir::DataType in_type, int32_t h, int32_t w) {
  // Both node types share these fields, so the type itself selects the output size formula.
  constexpr bool kTransposed = std::is_same_v<Node, ir::QuantizedTransConv2d>;
  Node n;
  n.groups = c.groups;
  n.outputChannels = c.cout;
  n.strides = {c.stride, c.stride};
  n.dilations = {c.dilation, c.dilation};
  n.padding = {c.pad, c.pad, c.pad, c.pad};
  // The input distance covered by a dilated kernel: 3 taps at dilation 2 span 5 elements.
  const int32_t span = (c.k - 1) * c.dilation + 1;
  // A convolution of 7 rows with span 5, padding 2 and stride 2 gives (7 + 4 - 5) / 2 + 1 = 4
  // rows, the division dropping any partial step. A transposed one of 5 rows with span 3, padding
  // 1 and stride 2 gives 4 * 2 + 3 - 2 = 9.
  const auto extent = [&](int32_t in) {
    return kTransposed ? (in - 1) * c.stride + span - 2 * c.pad
                       : (in + 2 * c.pad - span) / c.stride + 1;
  };
  n.input = T(in_type, Shape4(c.batch, c.cin, h, w));
  // Output channels come first for both node types, and the second extent counts the input
  // channels of one group. The division means c.groups must not be 0 here.
  n.weights = T(ir::DataType::Int8, Shape4(c.cout, c.cin / c.groups, c.k, c.k));
  n.output = T(ir::DataType::Int32, Shape4(c.batch, c.cout, extent(h), extent(w)));
  return n;
}

ir::QuantizedConv2d ConvNode(const ConvCase& c, ir::DataType in_type, int32_t h, int32_t w) {
  return MakeNode<ir::QuantizedConv2d>(c, in_type, h, w);
}

ir::QuantizedTransConv2d TransNode(const ConvCase& c, int32_t h, int32_t w) {
  return MakeNode<ir::QuantizedTransConv2d>(c, ir::DataType::Int8, h, w);
}

// The sum of the definition, one output element at a time, in 64 bits.
template <typename X>
std::vector<int32_t> NaiveConv(const ir::QuantizedConv2d& n, const std::vector<X>& x,
                               const std::vector<int8_t>& w, int32_t izp, int32_t wzp) {
  const auto& o = n.output.shape.shape;
  const auto& i = n.input.shape.shape;
  // One k serves height and width, so this loop is right for square kernels such as those MakeNode
  // builds.
  const int32_t cg = n.weights.shape.shape[1], k = n.weights.shape.shape[2];
  const int32_t per_group = o[1] / n.groups;
  std::vector<int32_t> out;
  for (int32_t b = 0; b < o[0]; ++b) {
    for (int32_t oc = 0; oc < o[1]; ++oc) {
      for (int32_t oy = 0; oy < o[2]; ++oy) {
        for (int32_t ox = 0; ox < o[3]; ++ox) {
          // 64 bits hold the exact sum even for the rows with zero points of 33000, where a single
          // product can pass 10^9 and a few of them would overflow 32 bits.
          int64_t sum = 0;
          for (int32_t ic = 0; ic < cg; ++ic) {
            for (int32_t ky = 0; ky < k; ++ky) {
              for (int32_t kx = 0; kx < k; ++kx) {
                const int32_t y = oy * n.strides.h + ky * n.dilations.h - n.padding.top;
                const int32_t xx = ox * n.strides.w + kx * n.dilations.w - n.padding.left;
                // A tap in the padding adds nothing, which is the same as padding the input with
                // its zero point.
                if (y < 0 || y >= i[2] || xx < 0 || xx >= i[3]) continue;
                // Each output channel reads only its own group's inputs. With 6 inputs, 4 outputs
                // and 2 groups, output 3 is in group 3 / 2 = 1 and reads channels 3 to 5.
                const int32_t in_c = (oc / per_group) * cg + ic;
                // Both operands are widened before the zero point is subtracted, so the
                // differences cannot overflow either.
                sum += (int64_t{w[((oc * cg + ic) * k + ky) * k + kx]} - wzp) *
                       (int64_t{x[((b * i[1] + in_c) * i[2] + y) * i[3] + xx]} - izp);
              }
            }
          }
          // Keeps the low 32 bits, matching a sum that wraps. Appending in this loop order also
          // yields the batch, channel, row, column layout of the output.
          out.push_back(static_cast<int32_t>(sum));
        }
      }
    }
  }
  return out;
}

template <typename X>
std::vector<X> RandomBytes(size_t count, std::mt19937_64& rng) {
  // A count of 0 gives an empty vector whose data() may be null; the table row without input
  // channels gets here.
  std::vector<X> v(count);
  // The low byte of each draw covers the full range of either 8-bit type, extremes included.
  for (auto& e : v) e = static_cast<X>(rng() & 0xFF);
  return v;
}

template <typename X>
void ExpectOnEveryIsa(QuantizedConvKernel& kernel, const std::vector<X>& x, int32_t izp,
                      const std::vector<int32_t>& want) {
  // The caller has already set the weights, and they are not set again after UseIsa, so one
  // SetWeights has to serve each instruction set in turn.
  for (const KernelIsa isa : interpreter::AvailableKernelIsas()) {
    SCOPED_TRACE(IsaName(isa));
    kernel.UseIsa(isa);
    // The -1 fill makes an element that Run leaves unwritten show up as a mismatch, unless -1 is
    // the expected sum.
    std::vector<int32_t> out(want.size(), -1);
    kernel.Run(out.data(), x.data(), izp);
    EXPECT_EQ(out, want);
  }
}

template <typename X>
void CheckKernelConv(const ConvCase& c, ir::DataType in_type) {
  SCOPED_TRACE(c.name);
  // Height and width differ so that swapped axes change the result.
  const auto n = ConvNode(c, in_type, 7, 6);
  // A fixed seed gives each case the same bytes on every run.
  std::mt19937_64 rng(5489);
  const auto x = RandomBytes<X>(n.input.shape.size, rng);
  const auto w = RandomBytes<int8_t>(n.weights.shape.size, rng);
  QuantizedConvKernel kernel(n);
  kernel.SetWeights(w.data(), c.wzp);
  ExpectOnEveryIsa(kernel, x, c.izp, NaiveConv(n, x, w, c.izp, c.wzp));
}

// 7x6 inputs: 42 output positions at stride 1 with "same" padding, more
// than one block of positions; 20 and 30 channels end in partial blocks.
const ConvCase kConvCases[] = {
    {"plain 3x3 pad 1", 3, 4, 1, 3, 1, 1, 1, 7, 0},
    {"weight zero point 3", 3, 4, 1, 3, 1, 1, 1, 0, 3},
    {"stride 2, dilation 2", 2, 3, 1, 3, 2, 2, 2, -5, -2},
    {"groups 2, Cg 3", 6, 4, 2, 3, 1, 1, 0, 12, 1},
    {"depthwise", 4, 4, 4, 3, 1, 1, 1, 128, 0},
    {"1x1", 5, 2, 1, 1, 1, 1, 0, 1, 0},
    {"20 output channels, odd reduction", 3, 20, 1, 3, 1, 1, 1, 100, -7},
    {"groups 3 of 10 channels", 6, 30, 3, 1, 1, 1, 0, 0, 0},
    {"5x5 stride 3 pad 2", 2, 9, 1, 5, 3, 1, 2, 55, 9},
    {"kernel wider than the input", 1, 2, 1, 7, 1, 1, 3, 9, 1},
    {"batch 2", 4, 11, 1, 3, 2, 1, 1, 3, 2, 2},
    {"input zero point past 16 bits", 3, 4, 1, 3, 1, 1, 1, 33000, 5},
    {"weight zero point past 16 bits", 3, 4, 1, 3, 1, 1, 1, 5, -33000},
    {"both past 16 bits", 3, 4, 1, 3, 1, 1, 1, -33000, 33000},
    // Stride 1 with channels in pairs: the input is read in padded rows.
    {"paired channels 3x3 pad 1", 4, 9, 1, 3, 1, 1, 1, 7, 3},
    {"paired channels, dilation 2, pad 2", 2, 3, 1, 3, 1, 2, 2, -5, -2},
    {"paired channels, groups 2, no padding", 8, 6, 2, 3, 1, 1, 0, 12, 1},
    {"paired channels, 5x5 pad 1", 6, 2, 1, 5, 1, 1, 1, 55, 9},
    {"paired channels, batch 2", 4, 11, 1, 3, 1, 1, 1, 3, 2, 2},
    {"paired channels, input zero point past 16 bits", 4, 4, 1, 3, 1, 1, 1, 33000, 5},
    {"paired channels, weight zero point past 16 bits", 4, 4, 1, 3, 1, 1, 1, 5, -33000},
    {"no input channels: every sum is 0", 0, 3, 1, 3, 1, 1, 1, 7, 3},
};

TEST(QuantizedConvKernel, EqualsTheDefinitionOnEveryInstructionSet) {
  for (const auto& c : kConvCases) {
    CheckKernelConv<uint8_t>(c, ir::DataType::UInt8);
    CheckKernelConv<int8_t>(c, ir::DataType::Int8);
  }
}

TEST(QuantizedConvKernel, ZeroPointInputGivesZeroEverywhere) {
  // A 3x3 kernel of ones with padding 1 over an input that is all izp.
  const ConvCase c{"ones", 2, 2, 1, 3, 1, 1, 1, 128, 0};
  const auto n = ConvNode(c, ir::DataType::UInt8, 4, 4);
  // Each element equals the zero point passed below, so each centred value is 0 whatever the
  // weights are.
  const std::vector<uint8_t> x(n.input.shape.size, 128);
  const std::vector<int8_t> w(n.weights.shape.size, 1);
  std::vector<int32_t> out(n.output.shape.size, -1);
  interpreter::QuantizedConv2dExact(out.data(), x.data(), w.data(), 128, 0, n);
  EXPECT_EQ(out, std::vector<int32_t>(out.size(), 0));
}

TEST(QuantizedConvKernel, ExtremeZeroPointsWrapLikeTheAccumulator) {
  // One tap: (5 - INT32_MIN) * (2 - INT32_MAX) wraps to 2^31 + 5 times
  // -2^31 + 3 modulo 2^32, that is (5 + 2^31) * (3 + 2^31) = 15 + 2^33 + 2^62
  // = 15 modulo 2^32.
  const ConvCase c{"one tap", 1, 1, 1, 1, 1, 1, 0, 0, 0};
  const auto n = ConvNode(c, ir::DataType::UInt8, 1, 1);
  const uint8_t x = 2;
  const int8_t w = 5;
  int32_t out = 0;
  interpreter::QuantizedConv2dExact(&out, &x, &w, std::numeric_limits<int32_t>::max(),
                                    std::numeric_limits<int32_t>::min(), n);
  EXPECT_EQ(out, 15);
}

// The rows are picked by index: 0 is the plain 3x3, 3 has two groups of 3 input channels, 4 is
// depthwise. Reordering kConvCases would change what is tested here.
TEST(QuantizedConvKernel, FitsOneDnnOnlyWithoutWeightZeroPoint) {
  auto n = ConvNode(kConvCases[0], ir::DataType::UInt8, 4, 4);
  EXPECT_TRUE(interpreter::QuantizedConvFitsOneDnn(n, 0));
  EXPECT_FALSE(interpreter::QuantizedConvFitsOneDnn(n, 3));
  EXPECT_FALSE(interpreter::QuantizedConvFitsOneDnn(ConvNode(kConvCases[3], ir::DataType::UInt8, 4, 4), 0));
  EXPECT_TRUE(interpreter::QuantizedConvFitsOneDnn(ConvNode(kConvCases[4], ir::DataType::UInt8, 4, 4), 0));
}

TEST(QuantizedConvKernel, RefusesZeroGroups) {
  ConvCase c = kConvCases[0];
  auto n = ConvNode(c, ir::DataType::UInt8, 4, 4);
  // Set after the node is built, because MakeNode divides the input channels by the group count.
  n.groups = 0;
  // Construction alone must throw; no weights are set and nothing is run.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { QuantizedConvKernel{n}; }),
              ::testing::HasSubstr("needs at least one group"));
}

// A draw in [lo, hi] from the seeded engine.
int32_t Draw(std::mt19937_64& rng, int32_t lo, int32_t hi) {
  // Needs lo <= hi and a range whose size fits in 32 bits. Draw(rng, -300, 300) takes the
  // remainder by 601, so 600 maps to 300 and both ends can occur.
  return lo + static_cast<int32_t>(rng() % static_cast<uint64_t>(hi - lo + 1));
}

int32_t DrawZeroPoint(std::mt19937_64& rng) {
  constexpr int32_t kExtremes[] = {std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max(), -40000, 40000};
  // About one draw in eight is an extreme value, which makes the centred values overflow 16 or
  // even 32 bits; the rest stay near the 8-bit range.
  return rng() % 8 == 0 ? kExtremes[rng() % 4] : Draw(rng, -300, 300);
}

// A random grouped, dilated, strided, unevenly padded convolution whose
// output has at least one element.
ir::QuantizedConv2d RandomConv(std::mt19937_64& rng, ir::DataType in_type) {
  ir::QuantizedConv2d n;
  // One convolution in four has a single input and a single output channel per group, a shape the
  // independent draws would seldom give with many groups.
  const bool depthwise = rng() % 4 == 0;
  const int32_t groups = depthwise ? Draw(rng, 1, 12) : Draw(rng, 1, 3);
  const int32_t cg = depthwise ? 1 : Draw(rng, 1, 5);
  const int32_t per_group = depthwise ? 1 : Draw(rng, 1, 19);
  const int32_t kh = Draw(rng, 1, 4), kw = Draw(rng, 1, 4);
  n.groups = groups;
  n.outputChannels = groups * per_group;
  // Stride 1 one time in two: with paired channels it reads padded rows.
  n.strides = rng() % 2 ? ir::Strides{1, 1} : ir::Strides{Draw(rng, 1, 3), Draw(rng, 1, 3)};
  n.dilations = {Draw(rng, 1, 2), Draw(rng, 1, 2)};
  n.padding = {Draw(rng, 0, 3), Draw(rng, 0, 3), Draw(rng, 0, 3), Draw(rng, 0, 3)};
  const int32_t span_h = (kh - 1) * n.dilations.h + 1, span_w = (kw - 1) * n.dilations.w + 1;
  // Raises the drawn height until the padded input holds the whole kernel. With 4 taps at dilation
  // 2 the span is 7, so without padding at least 7 rows are needed. When padding exceeds the span
  // the second argument is negative and the draw wins.
  const int32_t h = std::max(Draw(rng, 1, 13), span_h - n.padding.top - n.padding.bottom);
  const int32_t w = std::max(Draw(rng, 1, 13), span_w - n.padding.left - n.padding.right);
  const int32_t batch = Draw(rng, 1, 2);
  // The numerator is at least 0 thanks to the bounds above, so there is at least one output row.
  const int32_t ho = (h + n.padding.top + n.padding.bottom - span_h) / n.strides.h + 1;
  const int32_t wo = (w + n.padding.left + n.padding.right - span_w) / n.strides.w + 1;
  n.input = T(in_type, Shape4(batch, groups * cg, h, w));
  n.weights = T(ir::DataType::Int8, Shape4(n.outputChannels, cg, kh, kw));
  n.output = T(ir::DataType::Int32, Shape4(batch, n.outputChannels, ho, wo));
  return n;
}

template <typename X>
void CompareWithDirectLoop(std::mt19937_64& rng, ir::DataType in_type, int round) {
  const ir::QuantizedConv2d n = RandomConv(rng, in_type);
  const int32_t izp = DrawZeroPoint(rng), wzp = DrawZeroPoint(rng);
  const auto x = RandomBytes<X>(n.input.shape.size, rng);
  const auto w = RandomBytes<int8_t>(n.weights.shape.size, rng);
  std::vector<int32_t> want(n.output.shape.size), got(n.output.shape.size, -1);
  // The direct loop wraps in 32 bits, so it stays a valid reference for zero points at the ends of
  // the int32 range.
  interpreter::QuantizedConv2dDirect(want.data(), x.data(), w.data(), izp, wzp, n);
  QuantizedConvKernel kernel(n);
  kernel.SetWeights(w.data(), wzp);
  const auto isas = interpreter::AvailableKernelIsas();
  // One instruction set per comparison, drawn from the same engine; the many rounds spread over
  // those available.
  kernel.UseIsa(isas[rng() % isas.size()]);
  kernel.Run(got.data(), x.data(), izp);
  // A failed assertion leaves only this helper, so later rounds still run.
  ASSERT_EQ(got, want) << "round " << round << ", zero points " << izp << " and " << wzp;
}

TEST(QuantizedConvKernel, MatchesTheDirectLoopOnRandomShapes) {
  // One engine runs through all rounds, so a round's shapes depend on the draws before it and a
  // failing round has to be reached from the start.
  std::mt19937_64 rng(5489);
  // The thread count outlives the test, so it is restored after the loop.
  const int threads = omp_get_max_threads();
  for (int round = 0; round < 150; ++round) {
    // Thread counts that do and do not divide the work evenly.
    omp_set_num_threads(1 + round % 3);
    CompareWithDirectLoop<uint8_t>(rng, ir::DataType::UInt8, round);
    CompareWithDirectLoop<int8_t>(rng, ir::DataType::Int8, round);
  }
  omp_set_num_threads(threads);
}

TEST(QuantizedConvKernel, GivesTheSameSumsOnEveryTeamSize) {
  // Millions of multiply-adds: enough work for a team of several threads.
  // On a 7 x 7 output the position blocks are shared by several tasks each;
  // at stride 2 their panels are packed by slices of channels beforehand.
  // With many position blocks each thread fills the padded rows of its own
  // blocks, whose ranges also cross from one group or image to the next.
  struct TeamCase {
    ConvCase conv;
    // Height and width of the square input. In the last row 14 at stride 2 gives (14 + 2 - 3) / 2
    // + 1 = 7 output rows.
    int32_t size;
  };
  const TeamCase cases[] = {
      {{"16 to 24 channels", 16, 24, 1, 3, 1, 1, 1, 77, -3}, 40},
      {{"three groups of 16 to 8 channels", 48, 24, 3, 3, 1, 1, 1, 9, -2}, 40},
      {{"two images of two groups, dilated", 32, 16, 2, 3, 1, 2, 2, 200, 4, 2}, 37},
      {{"128 to 64 channels on 7 x 7", 128, 64, 1, 3, 1, 1, 1, 5, 1}, 7},
      {{"128 to 64 channels, stride 2 to 7 x 7", 128, 64, 1, 3, 2, 1, 1, 5, 1}, 14},
  };
  const int threads = omp_get_max_threads();
  for (const TeamCase& t : cases) {
    const ConvCase& c = t.conv;
    SCOPED_TRACE(c.name);
    const auto n = ConvNode(c, ir::DataType::UInt8, t.size, t.size);
    std::mt19937_64 rng(5489);
    const auto x = RandomBytes<uint8_t>(n.input.shape.size, rng);
    const auto w = RandomBytes<int8_t>(n.weights.shape.size, rng);
    std::vector<int32_t> want(n.output.shape.size);
    // Computed once per case and compared with each team size, so the teams are checked against
    // each other as well.
    interpreter::QuantizedConv2dDirect(want.data(), x.data(), w.data(), c.izp, c.wzp, n);
    // A team of 1 is the serial run; 4 and 7 split the work differently, 7 often unevenly.
    for (const int team : {1, 4, 7}) {
      SCOPED_TRACE(team);
      omp_set_num_threads(team);
      std::vector<int32_t> got(n.output.shape.size, -1);
      interpreter::QuantizedConv2dExact(got.data(), x.data(), w.data(), c.izp, c.wzp, n);
      EXPECT_EQ(got, want);
    }
  }
  omp_set_num_threads(threads);
}

// Every input element scattered through every tap: input (iy, ix) and tap
// (ky, kx) reach output (iy * stride - pad + ky * dilation, likewise).
std::vector<int32_t> NaiveTransConv(const ir::QuantizedTransConv2d& n, const std::vector<int8_t>& x,
                                    const std::vector<int8_t>& w) {
  const auto& o = n.output.shape.shape;
  const auto& i = n.input.shape.shape;
  // There is no batch loop and there are no zero points: this expects a single image, as the rows
  // of kTransCases have.
  const int32_t cg = n.weights.shape.shape[1], k = n.weights.shape.shape[2];
  const int32_t per_group = o[1] / n.groups;
  // An output element collects its terms across many input positions, so the sums have to stay in
  // memory until the loops end.
  std::vector<int64_t> sums(n.output.shape.size, 0);
  for (int32_t oc = 0; oc < o[1]; ++oc) {
    for (int32_t ic = 0; ic < cg; ++ic) {
      const int32_t in_c = (oc / per_group) * cg + ic;
      for (int32_t iy = 0; iy < i[2]; ++iy) {
        for (int32_t ix = 0; ix < i[3]; ++ix) {
          for (int32_t ky = 0; ky < k; ++ky) {
            for (int32_t kx = 0; kx < k; ++kx) {
              const int32_t y = iy * n.strides.h - n.padding.top + ky * n.dilations.h;
              const int32_t xx = ix * n.strides.w - n.padding.left + kx * n.dilations.w;
              // Padding crops the output here. At stride 2 and padding 1, input row 0 with tap 0
              // lands on row -1 and is dropped.
              if (y < 0 || y >= o[2] || xx < 0 || xx >= o[3]) continue;
              sums[(oc * o[2] + y) * o[3] + xx] +=
                  int64_t{w[((oc * cg + ic) * k + ky) * k + kx]} *
                  x[(in_c * i[2] + iy) * i[3] + ix];
            }
          }
        }
      }
    }
  }
  // Picks the iterator range constructor, which narrows each 64-bit sum to 32 bits.
  return {sums.begin(), sums.end()};
}

// The zero points are 0: the transposed convolution takes no other.
const ConvCase kTransCases[] = {
    {"stride 2 pad 1", 3, 4, 1, 3, 2, 1, 1, 0, 0},
    {"dilation 2", 2, 3, 1, 3, 1, 2, 0, 0, 0},
    {"groups 2", 4, 6, 2, 2, 2, 1, 0, 0, 0},
    {"stride 3 crops 2", 2, 9, 1, 4, 3, 1, 2, 0, 0},
    {"1x1", 5, 17, 1, 1, 1, 1, 0, 0, 0},
};

// The kernel against the scatter loop on every instruction set, and against
// oneDNN's transposed convolution where that is exact on this host.
TEST(QuantizedTransConvKernel, EqualsTheDefinitionAndOneDnn) {
  const bool onednn_exact = interpreter::OneDnnInt8TransConvIsExact();
  for (const auto& c : kTransCases) {
    SCOPED_TRACE(c.name);
    const auto n = TransNode(c, 5, 4);
    std::mt19937_64 rng(5489);
    const auto x = RandomBytes<int8_t>(n.input.shape.size, rng);
    const auto w = RandomBytes<int8_t>(n.weights.shape.size, rng);
    const std::vector<int32_t> want = NaiveTransConv(n, x, w);
    QuantizedConvKernel kernel(n);
    kernel.SetWeights(w.data(), 0);
    ExpectOnEveryIsa(kernel, x, 0, want);
    // Hosts where oneDNN is not exact skip only this second comparison; the kernel has been
    // checked by then.
    if (onednn_exact) {
      std::vector<int32_t> onednn(n.output.shape.size, -1);
      dnnl_ops::ExecuteTransConv2DInt8(n, x.data(), w.data(), onednn.data());
      EXPECT_EQ(onednn, want);
    }
  }
}

TEST(QuantizedTransConvKernel, ReadsGroupedWeightsByTheirCount) {
  // Groups 2 of 2 input and 3 output channels: weights held as (3, 4, 2, 2)
  // instead of (6, 2, 2, 2) are the same 48 values in the same order.
  const auto n = TransNode(kTransCases[2], 5, 4);
  // Only the shape changes; the weight bytes are passed on as they are, so the group count must
  // decide how they are read.
  auto reshaped = n;
  reshaped.weights.shape = Shape4(3, 4, 2, 2);
  std::mt19937_64 rng(5489);
  const auto x = RandomBytes<int8_t>(n.input.shape.size, rng);
  const auto w = RandomBytes<int8_t>(n.weights.shape.size, rng);
  std::vector<int32_t> out(n.output.shape.size, -1);
  interpreter::QuantizedTransConv2dExact(out.data(), x.data(), w.data(), 0, reshaped);
  // Takes the node with the usual shape, because NaiveTransConv reads the channels per group from
  // the weights' second extent: 2 here, but 4 in the reshaped node.
  EXPECT_EQ(out, NaiveTransConv(n, x, w));
}

}  // namespace
}  // namespace ruvo::execute

/*
 * Runs the float operators of the interpreter on small inputs and compares the results with plain
 * reference loops or with numbers worked by hand. Many tests put constants and one node into a
 * OneNodeGraph and check the vector that Run returns. The tests about buffers build a whole
 * InternalGraph, bind an F32Interpreter to it and then call Run with the input pointer first and
 * the output pointers after it. Those caller buffers are in NHWC order, while constants, reference
 * loops and the interpreter's own arrays are in NCHW, so ToNhwc converts between the two. Bad
 * shapes and settings have to end in exceptions.
 */
#include "interpreter/float_ops.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include "interpreter/op_fixture.h"
#include "support/refusal.h"

namespace ruvo::execute::interpreter {
namespace {

using test::MakeTensor;
using test::OneNodeGraph;

// Small multiples of 1/8: sums of their products are exact in float, so the
// kernels must match the reference loops whatever order they add in.
std::vector<float> Ramp(size_t n, int32_t seed) {
  return test::SteppedValues(n, static_cast<uint32_t>(seed), 4, 1.0f / 8);
}

// The tolerance is absolute up to a magnitude of 1 and relative beyond it: an expected 0.5 allows
// 1e-5, an expected 48 allows 4.8e-4. A NaN on either side fails, because no distance to it
// compares as small enough.
void ExpectClose(const std::vector<float>& got, const std::vector<float>& want) {
  // The sizes must agree before want[i] is indexed. A failed ASSERT leaves this helper only, so
  // the calling test carries on with its next case.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], 1e-5 * std::max(1.0f, std::fabs(want[i]))) << "element " << i;
  }
}

// One convolution to compare with NaiveConv. The first two padding values belong to the height and
// the last two to the width, so {0, 1, 1, 0} adds one row and one column. The kernel is square,
// and both channels and out_channels must be multiples of groups, since NaiveConv divides them
// without a remainder check.
struct ConvCase {
  const char* name;
  int32_t channels, out_channels, groups, height, width, kernel;
  ir::Strides strides;
  ir::Dilations dilations;
  ir::Padding padding;
  // Stays last because the cases are filled in by position: those that leave it out get one batch
  // item.
  int32_t batch = 1;
};

// Counts the positions of a kernel spread out to (k - 1) * d + 1 pixels. Input 9, kernel 3, stride
// 2 and one row of padding give (9 + 1 - 3) / 2 + 1 = 4, the division dropping a last step that
// doesn't fit. With dilation 2, a kernel of 7 spans 13 pixels, so height 5 padded by 6 on both
// sides stays 5.
int32_t ConvExtent(int32_t in, int32_t k, int32_t s, int32_t d, int32_t before, int32_t after) {
  return (in + before + after - ((k - 1) * d + 1)) / s + 1;
}

// out[n][o][y][x] = sum over the group's input channels and the kernel.
std::vector<float> NaiveConv(const ConvCase& c, const std::vector<float>& in,
                             const std::vector<float>& w, int32_t oh, int32_t ow) {
  // Each output channel sees only the cin input channels of its own group. In the grouped case, 4
  // channels to 6 in 2 groups, cin is 2 and cout is 3, so output 4 lies in group 4 / 3 = 1 and
  // reads input channels 2 and 3. Depthwise has cin and cout of 1, so output o reads channel o
  // alone.
  const int32_t cin = c.channels / c.groups, cout = c.out_channels / c.groups;
  std::vector<float> out(static_cast<size_t>(c.batch * c.out_channels * oh * ow));
  for (int32_t n = 0; n < c.batch; ++n)
    for (int32_t o = 0; o < c.out_channels; ++o)
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x) {
          // Summing in double leaves the cast to float at the end as the one place where this
          // reference could round.
          double sum = 0.0;
          const int32_t g = o / cout;
          for (int32_t i = 0; i < cin; ++i)
            for (int32_t ky = 0; ky < c.kernel; ++ky)
              for (int32_t kx = 0; kx < c.kernel; ++kx) {
                const int32_t iy = y * c.strides.h - c.padding.top + ky * c.dilations.h;
                const int32_t ix = x * c.strides.w - c.padding.left + kx * c.dilations.w;
                // Leaving out a tap that falls on the padding gives the same sum as padding with
                // zeros, and it keeps the index into the input within the image.
                if (iy < 0 || iy >= c.height || ix < 0 || ix >= c.width) continue;
                const int32_t ic = n * c.channels + g * cin + i;
                sum += static_cast<double>(in[(ic * c.height + iy) * c.width + ix]) *
                       w[((o * cin + i) * c.kernel + ky) * c.kernel + kx];
              }
          out[((n * c.out_channels + o) * oh + y) * ow + x] = static_cast<float>(sum);
        }
  return out;
}

TEST(Conv2dImpl, MatchesADirectSum) {
  const ConvCase kCases[] = {
      {"stride 1, pad 1", 3, 4, 1, 8, 8, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}},
      {"stride 2, asymmetric pad", 3, 5, 1, 9, 7, 3, {2, 2}, {1, 1}, {0, 1, 1, 0}},
      {"dilations (2, 3)", 2, 3, 1, 10, 11, 3, {1, 1}, {2, 3}, {2, 1, 3, 0}},
      {"grouped", 4, 6, 2, 6, 6, 3, {1, 2}, {1, 1}, {1, 1, 0, 2}},
      {"depthwise", 4, 4, 4, 5, 5, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}},
      // Where oneDNN's brgemm kernel wrote garbage, on one thread and on many.
      {"7x7 dilated by 2 over a padded map, batch 3", 16, 64, 1, 5, 11, 7, {1, 1}, {2, 2}, {6, 6, 6, 6}, 3},
  };
  // The thread count is a setting of the whole process, so it is read before the loop changes it
  // and put back at the end for the tests that follow.
  const int threads = omp_get_max_threads();
  for (const auto& c : kCases) {
    for (const int team : {1, threads}) {
      SCOPED_TRACE(c.name + std::string(", threads ") + std::to_string(team));
      omp_set_num_threads(team);
      const int32_t oh = ConvExtent(c.height, c.kernel, c.strides.h, c.dilations.h, c.padding.top, c.padding.bottom);
      const int32_t ow = ConvExtent(c.width, c.kernel, c.strides.w, c.dilations.w, c.padding.left, c.padding.right);
      const auto in = Ramp(static_cast<size_t>(c.batch * c.channels * c.height * c.width), 1);
      // The product is evaluated from the left, so it divides out_channels * channels by groups: 6
      // * 4 / 2 = 12 kernels of 9 taps in the grouped case, which matches the {6, 2, 3, 3} shape
      // given to the weights below.
      const auto w = Ramp(static_cast<size_t>(c.out_channels * c.channels / c.groups * c.kernel * c.kernel), 2);
      OneNodeGraph g;
      const ir::Tensor x = g.Constant("x", {c.batch, c.channels, c.height, c.width}, in);
      const ir::Tensor k = g.Constant("w", {c.out_channels, c.channels / c.groups, c.kernel, c.kernel}, w);
      // The record takes dilations before padding and strides. Written as bare brace lists, as in
      // the tests further down, swapped dilations and strides would still compile.
      const ir::Conv2d conv{c.dilations, c.padding, c.strides, c.groups, c.out_channels, x, k,
                            MakeTensor("y", {c.batch, c.out_channels, oh, ow})};
      ExpectClose(g.Run(conv), NaiveConv(c, in, w, oh, ow));
    }
  }
  omp_set_num_threads(threads);
}

// A 1x1 convolution by 2 of x (1x1x1x2), its weights given by `weights`
// (and the nodes it needs) placed before or after the convolution.
std::vector<std::vector<float>> TwoRunsOfDoubling(std::vector<ir::InternalOperator> weights,
                                                  bool weights_first) {
  const ir::Tensor x = MakeTensor("x", {1, 1, 1, 2});
  // The convolution takes the tensor of the last node in the list as its weights, so the list must
  // not be empty and its order matters: with a constant and an observer, the weights are the
  // observer's output.
  const ir::Tensor w = weights.back().Visit(compile::GetTensor{});
  const ir::Tensor y = MakeTensor("y", {1, 1, 1, 2});
  ir::InternalGraph g;
  g.operators.emplace_back(ir::Var{x});
  // One channel, one weight and no padding: with a weight of 2 the output is twice the input, 1.5
  // to 3 and -3 to -6. With a single channel NCHW and NHWC are the same, so the buffers need no
  // conversion.
  const ir::Conv2d conv{{1, 1}, {}, {1, 1}, 1, 1, x, w, y};
  if (!weights_first) g.operators.emplace_back(conv);
  for (auto& node : weights) g.operators.push_back(node);
  if (weights_first) g.operators.emplace_back(conv);
  g.operators.emplace_back(ir::OutputNode{{y}});
  F32Interpreter interpreter(g, "f");
  interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  std::vector<std::vector<float>> runs;
  for (int run = 0; run < 2; ++run) {
    // The output starts from -99 in both runs, so a second run that wrote nothing would not pass
    // on the results of the first.
    std::vector<float> in{1.5f, -3.0f}, out(2, -99.0f);
    interpreter.Run({in.data(), out.data()});
    runs.push_back(out);
  }
  return runs;
}

TEST(Conv2dImpl, WeightsAreReadFromTheirNodesAndNeverAheadOfThem) {
  const ir::Tensor w = MakeTensor("w", {1, 1, 1, 1});
  const ir::InternalOperator constant{ir::FloatVecConstant{{2.0f}, w}};
  ir::MinMaxObserver observer{};
  observer.target = ir::QuantizerObserverTarget::WEIGHTS;
  observer.scheme = ir::QuantizationScheme::SYMMETRIC;
  observer.dtype = ir::DataType::Int8;
  observer.input = w;
  observer.output = MakeTensor("w_observed", {1, 1, 1, 1});
  const std::vector<float> doubled{3.0f, -6.0f};
  using Runs = std::vector<std::vector<float>>;
  // A constant ahead, directly or through an observer.
  EXPECT_EQ(TwoRunsOfDoubling({constant}, true), (Runs{doubled, doubled}));
  // Here the convolution reads w_observed rather than w, so the doubling also shows that the
  // observer hands the float weights on unchanged.
  EXPECT_EQ(TwoRunsOfDoubling({constant, ir::InternalOperator{observer}}, true),
            (Runs{doubled, doubled}));
  // Weights made after the convolution would be read before they exist:
  // refused when the graph is bound.
  EXPECT_THROW(TwoRunsOfDoubling({constant}, false), std::invalid_argument);
  EXPECT_THROW(TwoRunsOfDoubling({constant, ir::InternalOperator{observer}}, false),
               std::invalid_argument);
}

// NHWC (h x w x c) of an NCHW image of one batch item.
std::vector<float> ToNhwc(const std::vector<float>& nchw, int32_t c, int32_t h, int32_t w) {
  // Pixel p counts along the rows, p = row * w + column. With 16 channels of 5 x 6, channel 2 of
  // pixel 7 moves from 2 * 30 + 7 = 67 to 7 * 16 + 2 = 114.
  std::vector<float> nhwc(nchw.size());
  for (int32_t k = 0; k < c; ++k)
    for (int32_t p = 0; p < h * w; ++p) nhwc[p * c + k] = nchw[k * h * w + p];
  return nhwc;
}

// A convolution reading the model input and writing a graph output, where
// oneDNN may compute straight on the caller's NHWC buffers: the result, the
// arrays and a second output read from the convolution's array stay right,
// also when the caller runs in place (one buffer for input and output).
// Model input x (1x16x5x6), a 3x3 convolution by constant weights into the
// graph output y, and where asked a ReLU of y into a second output r; the
// convolution in `groups` groups.
struct ConvOnTheCallersEnds {
  explicit ConvOnTheCallersEnds(int32_t groups = 1)
      : c{"3x3", 16, 16, groups, 5, 6, 3, {1, 1}, {1, 1}, {1, 1, 1, 1}} {}
  // Members are initialized in the order they are declared: w needs c.groups and weights needs the
  // size of w, so these three must keep their order. One group makes 16 * 16 * 9 = 2304 weights,
  // 16 groups make 16 * 1 * 9 = 144.
  const ConvCase c;
  const ir::Tensor x = MakeTensor("x", {1, 16, 5, 6});
  const ir::Tensor w = MakeTensor("w", {16, 16 / c.groups, 3, 3});
  const ir::Tensor y = MakeTensor("y", {1, 16, 5, 6});
  const ir::Tensor r = MakeTensor("r", {1, 16, 5, 6});
  const std::vector<float> weights = Ramp(static_cast<size_t>(w.shape.size), 2);

  ir::InternalGraph Graph(bool relu) const {
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{x});
    g.operators.emplace_back(ir::FloatVecConstant{weights, w});
    g.operators.emplace_back(ir::Conv2d{c.dilations, c.padding, c.strides, c.groups, 16, x, w, y});
    if (!relu) {
      g.operators.emplace_back(ir::OutputNode{{y}});
      return g;
    }
    g.operators.emplace_back(ir::ReLU{y, r});
    // The order of the tensors here is the order of the output pointers passed to Run, y first and
    // then r.
    g.operators.emplace_back(ir::OutputNode{{y, r}});
    return g;
  }
};

TEST(Conv2dImpl, ModelInputAndGraphOutputInTheCallersOrder) {
  const ConvOnTheCallersEnds f;
  const ConvCase& c = f.c;
  const ir::Tensor& x = f.x;
  const auto& weights = f.weights;
  F32Interpreter interpreter(f.Graph(true), "f");
  interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  // One interpreter goes from separate buffers to a shared one and back, so nothing it settled on
  // for the buffers of one run may carry over into the next.
  for (const bool in_place : {false, true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "apart");
    // The run in place gets a different image from its neighbours, so an array left over from the
    // run before would not match.
    const auto image = Ramp(static_cast<size_t>(x.shape.size), in_place ? 3 : 1);
    const auto want = NaiveConv(c, image, weights, 5, 6);
    std::vector<float> relu_want = want;
    for (float& v : relu_want) v = std::max(v, 0.0f);
    std::vector<float> in = ToNhwc(image, 16, 5, 6), out(in.size(), -99.0f), relu(in.size(), -99.0f);
    // In place, the input buffer also receives y, and out is left unused. The ReLU still has to
    // see the convolution's result, and it writes to a buffer of its own in both cases.
    interpreter.Run({in.data(), in_place ? in.data() : out.data(), relu.data()});
    // Exact equality is fair here because the inputs and weights are small multiples of 1/8, whose
    // sums of products float holds without rounding.
    EXPECT_EQ(in_place ? in : out, ToNhwc(want, 16, 5, 6));
    EXPECT_EQ(relu, ToNhwc(relu_want, 16, 5, 6));
    // The interpreter's array is compared with image itself, in NCHW, and not with the NHWC buffer
    // that the caller passed in. After a run in place that buffer holds y, so the input can't be
    // read back from it.
    const auto* x_array = static_cast<const float*>(interpreter.outputs.at("x"));
    EXPECT_EQ(std::vector<float>(x_array, x_array + image.size()), image);
    const auto* y_array = static_cast<const float*>(interpreter.GetInterpreterBuffer("y")->data);
    EXPECT_EQ(std::vector<float>(y_array, y_array + want.size()), want);
  }
}

// Where the convolution alone reads the model input and its result goes
// straight to the caller, the arrays of both still hold the last run when
// looked at, whatever the caller has done to its buffers since, whether
// they are first looked at after the first run or only after the second,
// and in either order: the result is not kept but computed again from the
// kept input, which must happen before the input's own array takes over.
// A depthwise convolution computes again from weights of one input channel.
TEST(Conv2dImpl, ArraysOfTheCallersEndsHoldTheLastRunWhenLookedAt) {
  // Which arrays are looked at and in what order. When input is false, x is left alone throughout
  // and x_array stays null, so y has to come out right without anyone asking for x.
  struct Looks {
    const char* name;
    bool input_first, input;
  };
  const Looks kLooks[] = {{"x, y", true, true}, {"y, x", false, true}, {"y", false, false}};
  for (const int32_t groups : {1, 16}) {
    const ConvOnTheCallersEnds f(groups);
    const ConvCase& c = f.c;
    const ir::Tensor& x = f.x;
    const auto& weights = f.weights;
    for (const Looks& looks : kLooks) {
      for (const int first_look : {1, 2}) {
        SCOPED_TRACE(std::string(looks.name) + " after run " + std::to_string(first_look) + ", " +
                     std::to_string(groups) + " groups");
        // Looking at an array may change how later runs are carried out, so each combination
        // starts from a new interpreter. There are 2 * 3 * 2 = 12 of them, with three runs each.
        F32Interpreter interpreter(f.Graph(false), "f");
        interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>();
        // Each pointer is fetched once, at the first look, and read again after the later runs.
        // The array must therefore stay at its address and be brought up to date by every run that
        // follows, without another lookup.
        const float* x_array = nullptr;
        const float* y_array = nullptr;
        for (int run = 1; run <= 3; ++run) {
          const auto image = Ramp(static_cast<size_t>(x.shape.size), run);
          const auto want = NaiveConv(c, image, weights, 5, 6);
          std::vector<float> in = ToNhwc(image, 16, 5, 6), out(in.size(), -99.0f);
          interpreter.Run({in.data(), out.data()});
          EXPECT_EQ(out, ToNhwc(want, 16, 5, 6));
          // Overwriting both buffers after the run makes sure that an array still relying on the
          // caller's memory shows -7 instead of the right values.
          std::fill(in.begin(), in.end(), -7.0f);
          std::fill(out.begin(), out.end(), -7.0f);
          if (run == first_look) {
            const auto look_at_x = [&] { x_array = static_cast<const float*>(interpreter.outputs.at("x")); };
            if (looks.input_first) look_at_x();
            y_array = static_cast<const float*>(interpreter.GetInterpreterBuffer("y")->data);
            if (looks.input && !looks.input_first) look_at_x();
          }
          // Before the first look there is nothing to compare. With first_look 2, run 1 stops here
          // and runs 2 and 3 are checked.
          if (y_array == nullptr) continue;
          if (x_array != nullptr) {
            EXPECT_EQ(std::vector<float>(x_array, x_array + image.size()), image) << "run " << run;
          }
          EXPECT_EQ(std::vector<float>(y_array, y_array + want.size()), want) << "run " << run;
        }
      }
    }
  }
}

// A run in place, first looked at afterwards: the export writes the result
// over the caller's input, so the input is kept before the export.
TEST(Conv2dImpl, RunInPlaceKeepsTheInputBeforeTheResultOverwritesIt) {
  const ConvOnTheCallersEnds f;
  F32Interpreter interpreter(f.Graph(false), "f");
  interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  const auto image = Ramp(static_cast<size_t>(f.x.shape.size), 5);
  const auto want = NaiveConv(f.c, image, f.weights, 5, 6);
  std::vector<float> buffer = ToNhwc(image, 16, 5, 6);
  // The same pointer serves as input and output, so once Run returns the image is gone from the
  // buffer and the check of x below can only pass from a copy taken earlier.
  interpreter.Run({buffer.data(), buffer.data()});
  EXPECT_EQ(buffer, ToNhwc(want, 16, 5, 6));
  const auto* x_array = static_cast<const float*>(interpreter.outputs.at("x"));
  EXPECT_EQ(std::vector<float>(x_array, x_array + image.size()), image);
  const auto* y_array = static_cast<const float*>(interpreter.GetInterpreterBuffer("y")->data);
  EXPECT_EQ(std::vector<float>(y_array, y_array + want.size()), want);
}

TEST(Conv2dImpl, RefusesGroupsThatDoNotDivideTheChannels) {
  OneNodeGraph g;
  // Only the groups are wrong here: 3 channels don't split into 2 groups. The weights have one
  // input channel, which is what 3 / 2 gives when the remainder is dropped, so a check of the
  // weight shape alone could let this node through.
  const ir::Tensor x = g.Constant("x", {1, 3, 4, 4}, std::vector<float>(48));
  const ir::Tensor k = g.Constant("w", {4, 1, 1, 1}, std::vector<float>(4));
  const ir::Conv2d conv{{1, 1}, {}, {1, 1}, 2, 4, x, k, MakeTensor("y", {1, 4, 4, 4})};
  EXPECT_THROW(g.Run(conv), std::invalid_argument);
}

TEST(TransConv2dImpl, StrideTwoScattersEveryInputOverItsKernel) {
  const int32_t ic = 2, oc = 3, h = 3, w = 4, k = 3, s = 2, pad = 1;
  // The size formula of a convolution turned round: (3 - 1) * 2 - 2 * 1 + 3 = 5 rows and (4 - 1) *
  // 2 - 2 * 1 + 3 = 7 columns.
  const int32_t oh = (h - 1) * s - 2 * pad + k, ow = (w - 1) * s - 2 * pad + k;
  const auto in = Ramp(static_cast<size_t>(ic * h * w), 3);
  const auto wt = Ramp(static_cast<size_t>(oc * ic * k * k), 4);
  std::vector<float> want(static_cast<size_t>(oc * oh * ow), 0.0f);
  for (int32_t o = 0; o < oc; ++o)
    for (int32_t i = 0; i < ic; ++i)
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
          for (int32_t ky = 0; ky < k; ++ky)
            for (int32_t kx = 0; kx < k; ++kx) {
              // Padding crops the output here instead of widening the input. Input row 0 with tap
              // 0 lands on row -1 and is dropped. Kernel 3 at stride 2 also overlaps: output row 1
              // gets tap 2 of input row 0 and tap 0 of input row 1, which is why the values are
              // added up.
              const int32_t oy = y * s - pad + ky, ox = x * s - pad + kx;
              if (oy < 0 || oy >= oh || ox < 0 || ox >= ow) continue;
              want[(o * oh + oy) * ow + ox] +=
                  in[(i * h + y) * w + x] * wt[((o * ic + i) * k + ky) * k + kx];
            }
  OneNodeGraph g;
  const ir::Tensor x = g.Constant("x", {1, ic, h, w}, in);
  const ir::Tensor kt = g.Constant("w", {oc, ic, k, k}, wt);
  const ir::TransConv2d deconv{{1, 1}, {pad, pad, pad, pad}, {s, s}, 1, oc, x, kt,
                               MakeTensor("y", {1, oc, oh, ow})};
  ExpectClose(g.Run(deconv), want);
}

TEST(MaxPool2dFpImpl, PaddingNeverWinsTheMaximum) {
  const struct {
    int32_t stride;
    ir::Padding padding;
  } kCases[] = {{1, {1, 1, 1, 1}}, {2, {0, 1, 1, 0}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stride);
    const int32_t ch = 2, h = 5, w = 5, k = 3;
    // Stride 1 with a pad of 1 keeps 5 rows. Stride 2 with one extra row gives (5 + 1 - 3) / 2 + 1
    // = 2.
    const int32_t oh = (h + c.padding.top + c.padding.bottom - k) / c.stride + 1;
    const int32_t ow = (w + c.padding.left + c.padding.right - k) / c.stride + 1;
    std::vector<float> in = Ramp(static_cast<size_t>(ch * h * w), 5);
    for (auto& v : in) v -= 1.0f;  // all negative: a zero pad would win
    std::vector<float> want(static_cast<size_t>(ch * oh * ow));
    for (int32_t c2 = 0; c2 < ch; ++c2)
      for (int32_t y = 0; y < oh; ++y)
        for (int32_t x = 0; x < ow; ++x) {
          // Starting from minus infinity and skipping the padding leaves the largest real pixel of
          // the window. Starting from 0 would hide the very mistake this test looks for.
          float best = -std::numeric_limits<float>::infinity();
          for (int32_t ky = 0; ky < k; ++ky)
            for (int32_t kx = 0; kx < k; ++kx) {
              const int32_t iy = y * c.stride - c.padding.top + ky, ix = x * c.stride - c.padding.left + kx;
              if (iy >= 0 && iy < h && ix >= 0 && ix < w) best = std::max(best, in[(c2 * h + iy) * w + ix]);
            }
          want[(c2 * oh + y) * ow + x] = best;
        }
    OneNodeGraph g;
    const ir::Tensor x = g.Constant("x", {1, ch, h, w}, in);
    const ir::MaxPool2d pool{x, k, k, {c.stride, c.stride}, c.padding, MakeTensor("y", {1, ch, oh, ow})};
    ExpectClose(g.Run(pool), want);
  }
}

TEST(AvgPooling2dImpl, AveragesEveryChannelOfEveryBatchItem) {
  OneNodeGraph g;
  // The channel means are 10 / 4, 20 / 4, -8 / 4 and 8 / 4. All four differ, so mixing up channels
  // or batch items would show.
  const ir::Tensor x = g.Constant("x", {2, 2, 2, 2},
                                  std::vector<float>{1, 2, 3, 4, 5, 5, 5, 5, -1, -1, -1, -5, 0, 0, 0, 8});
  EXPECT_EQ(g.Run(ir::AvgPooling2d{x, MakeTensor("y", {2, 2, 1, 1})}),
            (std::vector<float>{2.5f, 5.0f, -2.0f, 2.0f}));
}

// An independent resize: coordinates in double, then the same sampling rules.
std::vector<float> NaiveResize(const std::vector<float>& in, int32_t hi, int32_t wi, int32_t ho,
                               int32_t wo, const std::string& mode, bool bilinear) {
  // Maps an output index to a position in the input, which may lie outside it: half_pixel from 3
  // rows to 6 puts row 0 at 0.5 * 3 / 6 - 0.5 = -0.25. For align_corners a single output element
  // needs its own answer, as n_out - 1 would be a zero divisor.
  const auto coord = [&](int32_t o, int32_t n_in, int32_t n_out) {
    if (mode == "align_corners") return n_out == 1 ? 0.0 : o * double(n_in - 1) / (n_out - 1);
    if (mode == "half_pixel") return (o + 0.5) * n_in / n_out - 0.5;
    return double(o) * n_in / n_out;
  };
  // Clamping repeats the edge pixels. At position -0.25 the bilinear neighbours are rows -1 and 0;
  // both read row 0, and since their weights add up to 1 the result is the edge value itself.
  const auto at = [&](int32_t r, int32_t q) {
    r = std::clamp(r, 0, hi - 1);
    q = std::clamp(q, 0, wi - 1);
    return double(in[r * wi + q]);
  };
  std::vector<float> out;
  for (int32_t oy = 0; oy < ho; ++oy)
    for (int32_t ox = 0; ox < wo; ++ox) {
      const double y = coord(oy, hi, ho), x = coord(ox, wi, wo);
      if (!bilinear) {
        // Only align_corners rounds to the nearest pixel, with halves going away from zero: from 4
        // columns to 7, column 1 lies at 1 * 3 / 6 = 0.5 and picks column 1. The other modes round
        // down.
        const auto pick = [&](double v) {
          return static_cast<int32_t>(mode == "align_corners" ? std::round(v) : std::floor(v));
        };
        out.push_back(static_cast<float>(at(pick(y), pick(x))));
        continue;
      }
      const int32_t y0 = static_cast<int32_t>(std::floor(y)), x0 = static_cast<int32_t>(std::floor(x));
      const double fy = y - y0, fx = x - x0;
      out.push_back(static_cast<float>(at(y0, x0) * (1 - fy) * (1 - fx) + at(y0, x0 + 1) * (1 - fy) * fx +
                                       at(y0 + 1, x0) * fy * (1 - fx) + at(y0 + 1, x0 + 1) * fy * fx));
    }
  return out;
}

TEST(UpsamplingFpImpl, MatchesAnIndependentResizeInEveryMode) {
  const std::vector<float> in{1, 2, 4, 8, -3, 5, 0.5f, 7, 2, -6, 3, 1};  // 3 x 4
  const struct {
    // Twice the size, an uneven enlargement, and two sizes with a dimension of 1, which reach the
    // zero divisor case of align_corners.
    int32_t ho, wo;
  } kSizes[] = {{6, 8}, {5, 7}, {1, 3}, {2, 1}};
  for (const char* method : {"nearest_neighbor", "bilinear", "linear"}) {
    for (const char* mode : {"align_corners", "half_pixel", "asymmetric"}) {
      for (const auto& size : kSizes) {
        SCOPED_TRACE(std::string(method) + " " + mode + " " + std::to_string(size.ho) + "x" +
                     std::to_string(size.wo));
        OneNodeGraph g;
        const ir::Tensor x = g.Constant("x", {1, 1, 3, 4}, in);
        const ir::UpsamplingFp up{x, method, mode, MakeTensor("y", {1, 1, size.ho, size.wo})};
        ExpectClose(g.Run(up), NaiveResize(in, 3, 4, size.ho, size.wo, mode,
                                           std::string(method) != "nearest_neighbor"));
      }
    }
  }
}

// These expected values don't come from NaiveResize, so a mistake that it shares with the kernel
// would still be caught.
TEST(UpsamplingFpImpl, NearestPicksColumnsByHand) {
  const struct {
    const char* mode;
    std::vector<float> want;
  } kCases[] = {
      {"asymmetric", {10, 10, 20, 20}},     // 0, 0.5, 1, 1.5
      {"align_corners", {10, 10, 20, 20}},  // 0, 1/3, 2/3, 1 rounded
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    OneNodeGraph g;
    const ir::Tensor x = g.Constant("x", {1, 1, 1, 2}, std::vector<float>{10, 20});
    EXPECT_EQ(g.Run(ir::UpsamplingFp{x, "nearest_neighbor", c.mode, MakeTensor("y", {1, 1, 1, 4})}),
              c.want);
  }
}

TEST(AddOpImpl, BroadcastsTheSecondOperand) {
  OneNodeGraph g;
  std::vector<float> lhs = Ramp(48, 6);
  const ir::Tensor a = g.Constant("a", {1, 3, 4, 4}, lhs);
  const ir::Tensor b = g.Constant("b", {3, 1, 1}, std::vector<float>{1, 10, 100});
  // The shape {3, 1, 1} lines up with the last three dimensions of a, so b has one value per
  // channel. A channel holds 16 elements, so i / 16 is the channel, and element 16 is the first to
  // get 10.
  for (int32_t i = 0; i < 48; ++i) lhs[i] += std::vector<float>{1, 10, 100}[i / 16];
  ExpectClose(g.Run(ir::AddOp{a, b, MakeTensor("y", {1, 3, 4, 4})}), lhs);
}

TEST(AddOpImpl, OneElementRightOperands) {
  OneNodeGraph f;
  const ir::Tensor a = f.Constant("a", {1, 1, 1, 3}, std::vector<float>{1, 2, 3});
  const ir::Tensor b = f.Constant("b", {1}, std::vector<float>{0.5f});
  EXPECT_EQ(f.Run(ir::AddOp{a, b, MakeTensor("y", {1, 1, 1, 3})}), (std::vector<float>{1.5f, 2.5f, 3.5f}));
  OneNodeGraph i;
  const ir::Tensor l = i.Constant("l", {1, 1, 1, 3}, std::vector<int32_t>{1, 2, INT32_MAX}, ir::DataType::Int32);
  const ir::Tensor r = i.Constant("r", {1}, std::vector<int32_t>{5}, ir::DataType::Int32);
  // Integer addition has to wrap around: INT32_MAX + 1 is INT32_MIN, so adding 5 ends at INT32_MIN
  // + 4. Overflow of a signed int is undefined in C++, so a kernel can't rely on a plain int32_t
  // sum for this.
  EXPECT_EQ(i.Run<int32_t>(ir::AddOp{l, r, MakeTensor("y", {1, 1, 1, 3}, ir::DataType::Int32)}),
            (std::vector<int32_t>{6, 7, INT32_MIN + 4}));
}

TEST(AddOpImpl, RefusesOperandsThatDoNotBroadcast) {
  OneNodeGraph g;
  const ir::Tensor a = g.Constant("a", {1, 3, 2, 2}, std::vector<float>(12));
  // Two channels against three: neither is 1, so neither side can be repeated to fit the other.
  const ir::Tensor b = g.Constant("b", {2, 1, 1}, std::vector<float>(2));
  EXPECT_THROW(g.Run(ir::AddOp{a, b, MakeTensor("y", {1, 3, 2, 2})}), std::invalid_argument);
}

TEST(BiasAddImpl, AddsOneBiasPerChannel) {
  OneNodeGraph g;
  const ir::Tensor d = g.Constant("d", {1, 2, 1, 2}, std::vector<float>{1, 2, 3, 4});
  const ir::Tensor b = g.Constant("b", {2}, std::vector<float>{-1, 10});
  EXPECT_EQ(g.Run(ir::BiasAdd{d, b, MakeTensor("y", {1, 2, 1, 2})}), (std::vector<float>{0, 1, 13, 14}));
}

template <typename Op>
std::vector<float> Elementwise(Op op, const std::vector<float>& values) {
  // The operator is passed by value and its input and output are filled in here, so callers leave
  // both empty and give only the settings.
  OneNodeGraph g;
  op.input = g.Constant("x", {1, 1, 1, static_cast<int32_t>(values.size())}, values);
  op.output = MakeTensor("y", {1, 1, 1, static_cast<int32_t>(values.size())});
  return g.Run(op);
}

TEST(FloatElementwise, ValuesWorkedByHand) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float k = 1.0f / 6.0f;
  // The slope is a double, and the expected -2.0 * 0.1 is rounded to float only after the
  // multiplication. Negative zero keeps its sign and NaN passes through.
  const auto leaky = Elementwise(ir::LeakyReLUFp{{}, 0.1, {}}, {-2.0f, 3.0f, -0.0f, nan});
  EXPECT_EQ(leaky[0], static_cast<float>(-2.0 * 0.1));
  EXPECT_EQ(leaky[1], 3.0f);
  EXPECT_TRUE(leaky[2] == 0.0f && std::signbit(leaky[2]));
  EXPECT_TRUE(std::isnan(leaky[3]));

  // NaN comes out as the lower bound here, unlike in the other functions tested with it, so the
  // order of operands in the clamp's comparisons matters.
  EXPECT_EQ(Elementwise(ir::HardTanh{{}, -1.0f, 1.0f, {}}, {2.0f, -5.0f, nan, 0.25f}),
            (std::vector<float>{1.0f, -1.0f, -1.0f, 0.25f}));

  // The function is x * clamp(x + 3, 0, 6) / 6. For -4 the clamp gives 0, and -4 * 0 is negative
  // zero; 1 gives 1 * 4 and 10 gives 10 * 6. The comparison is exact and k is a rounded 1/6, so a
  // kernel that divides by 6 instead might differ in the last bit.
  const auto hswish = Elementwise(ir::HSwishFp{}, {-4.0f, 3.0f, 0.0f, 1.0f, 10.0f, nan});
  EXPECT_TRUE(hswish[0] == 0.0f && std::signbit(hswish[0]));
  EXPECT_EQ(hswish[1], 18.0f * k);
  EXPECT_EQ(hswish[2], 0.0f);
  EXPECT_EQ(hswish[3], 4.0f * k);
  EXPECT_EQ(hswish[4], 60.0f * k);
  EXPECT_TRUE(std::isnan(hswish[5]));

  const auto silu = Elementwise(ir::SiLUFp{}, {0.0f, 1.0f, -100.0f, 20.0f});
  EXPECT_EQ(silu[0], 0.0f);
  EXPECT_NEAR(silu[1], 0.7310586f, 1e-6);
  // The true value, about -100 * e^-100, is too small for a normal float, so both a tiny negative
  // number and a flush to zero are accepted.
  EXPECT_TRUE(silu[2] <= 0.0f && silu[2] > -1e-30f);
  EXPECT_NEAR(silu[3], 20.0f, 1e-5);
}

TEST(GetPaddedShape, AddsThePaddingToHeightAndWidth) {
  const ir::Shape padded = GetPaddedShape(test::MakeShape({1, 3, 8, 8}), {1, 2, 0, 3});
  // The height grows by 1 + 2 and the width by 0 + 3, both to 11, and the size is recomputed as 3
  // * 11 * 11 = 363.
  EXPECT_EQ(padded.shape, (std::vector<int32_t>{1, 3, 11, 11}));
  EXPECT_EQ(padded.size, 363);
  EXPECT_EQ(padded.rank, 4);
  EXPECT_THROW(GetPaddedShape(test::MakeShape({1, 3, 8}), {}), std::out_of_range);
  // One row more than INT32_MAX doesn't fit in a dimension, so it must be refused before the sum
  // can wrap to a negative height.
  EXPECT_THROW(GetPaddedShape(test::MakeShape({1, 1, INT32_MAX, 1}), {1, 0, 0, 0}), std::invalid_argument);
}

class FloatOpsDeathTest : public ::testing::Test {
 protected:
  // In this style a death test runs the binary again in its child process instead of only forking,
  // which suits a process that may already have OpenMP threads. GoogleTest restores its flags
  // after each test, so it is set in SetUp.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FloatOpsDeathTest, UnknownResizeSettingsAndNonFloatOutputs) {
  const auto resize = [](const char* method, const char* mode) {
    OneNodeGraph g;
    const ir::Tensor x = g.Constant("x", {1, 1, 1, 2}, std::vector<float>{1, 2});
    g.Run(ir::UpsamplingFp{x, method, mode, MakeTensor("y", {1, 1, 1, 4})});
  };
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { resize("cubic", "half_pixel"); }),
              ::testing::ContainsRegex("Unsupported upsampling method: cubic"));
  // Both settings are unknown here and the message names the mode, so the mode has to be checked
  // before the method.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { resize("cubic", "tf_crop"); }),
              ::testing::ContainsRegex("Unsupported coordinate transformation mode: tf_crop"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] {
        OneNodeGraph g;
        const ir::Tensor x = g.Constant("x", {1, 1, 1, 1}, std::vector<float>{1});
        // The message quotes the source text of the check, so renaming n or rewording the
        // condition in the kernel changes what is expected here.
        g.Run(ir::SiLUFp{x, MakeTensor("y", {1, 1, 1, 1}, ir::DataType::Int32)});
      }),
              ::testing::ContainsRegex("Check failed: n.output.type == ir::DataType::Float32"));
}

}  // namespace
}  // namespace ruvo::execute::interpreter

/*
 * Runs PassAddQuantizerObservers on small float graphs and compares the nodes it returns with
 * hand-built ones. In the expected graphs an observer sits just before the first node that needs
 * it, reads the original tensor and writes a copy named by Observed, which the observed consumers
 * then read. Hist, ActivationHist and WeightMinMax build the expected observers, so their settings
 * are the ones the pass must choose. The later tests vary which layers read or write a map, since
 * that decides whether it is observed and in which type.
 */
#include "quantizer/pass_add_quantizer_observers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_builders.h"
#include "support/refusal.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;
using ir::DataType;
using ir::QuantizationMode;
using ir::QuantizationScheme;
using ir::QuantizerObserverTarget;

ir::HistogramObserver Hist(const ir::Tensor& t, DataType dtype, QuantizationScheme scheme,
                           bool reduce_range) {
  // The inner braces fill the fields both observer kinds share, ending with the output tensor;
  // reduce_range belongs to the histogram alone.
  return ir::HistogramObserver{{t, QuantizerObserverTarget::ACTIVATIONS,
                                QuantizationMode::PER_TENSOR, scheme, dtype, Observed(t)},
                               reduce_range};
}
ir::HistogramObserver ActivationHist(const ir::Tensor& t) {
  return Hist(t, DataType::UInt8, QuantizationScheme::AFFINE, true);
}
// Weights are measured per channel and symmetric, so each channel gets its own scale, unlike the
// single affine domain of an activation map.
ir::MinMaxObserver WeightMinMax(const ir::Tensor& t) {
  return ir::MinMaxObserver{{t, QuantizerObserverTarget::WEIGHTS, QuantizationMode::PER_CHANNEL,
                             QuantizationScheme::SYMMETRIC, DataType::Int8, Observed(t)}};
}

TEST(PassAddQuantizerObservers, ObservesConvolutionInputsAndOutputs) {
  const auto x = F("x"), w = F("w", {4, 2, 3, 3}), y = F("y", {1, 4, 2, 2});
  // Four filters of 2 x 3 x 3 values make 72.
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(72, 0.5f), w},
                            Conv(x, w, y), ir::OutputNode{{y}});
  const auto out = PassAddQuantizerObservers(mod);
  // The histogram of x comes before the weight observer, and both stand between the constants and
  // the convolution that reads them. The convolution still writes plain y; the observer behind it
  // makes the copy that the output node reads.
  const auto want = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(72, 0.5f), w},
                             ActivationHist(x), WeightMinMax(w), Conv(Observed(x), Observed(w), y),
                             ActivationHist(y), ir::OutputNode{{Observed(y)}});
  EXPECT_EQ(Nodes(out), Nodes(want));
  ASSERT_EQ(out.functions.count("f"), 1u);
  // The domains stay empty: inserting observers sets no scale or zero point.
  EXPECT_TRUE(out.functions.at("f").qparams.empty());
}

// The integer upsampling moves bytes without rescaling: its output keeps the
// input's domain and has no observer of its own.
TEST(PassAddQuantizerObservers, UpsampledTensorsAreNotObserved) {
  const auto x = F("x"), u = F("u", {1, 2, 8, 8});
  const ir::UpsamplingFp up{x, "bilinear", "half_pixel", u};
  ir::UpsamplingFp up_want = up;
  // The expected upsampling differs from the given one in its input alone, and the output node
  // goes on reading u itself.
  up_want.input = Observed(x);
  const auto out = PassAddQuantizerObservers(ModuleOf(ir::Var{x}, up, ir::OutputNode{{u}}));
  EXPECT_EQ(Nodes(out), Nodes(ModuleOf(ir::Var{x}, ActivationHist(x), up_want, ir::OutputNode{{u}})));
}

TEST(PassAddQuantizerObservers, OneObserverPerTensorWithTheFirstConsumersSettings) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), v = F("v", {2, 2, 1, 1});
  const auto c = F("c"), t = F("t"), a = F("a"), p = F("p"), r = F("r"), b = F("b"), k = F("k");
  ir::TransConv2d tc;
  tc.input = x;
  tc.weights = v;
  tc.output = t;
  ir::MaxPool2d pool;
  pool.input = a;
  pool.output = p;
  // The graph branches and joins: x feeds two convolutions, c is both operands of the add, and p
  // is read by the bias and the output. One observer on c therefore serves both operands.
  const auto mod = ModuleOf(
      ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
      ir::FloatVecConstant{std::vector<float>(4), v}, Conv(x, w, c), tc, ir::AddOp{c, c, a},
      pool, ir::FloatVecConstant{std::vector<float>(2), k}, ir::BiasAdd{p, k, b},
      ir::ReLU{b, r}, ir::OutputNode{{p, r}});
  const auto out = PassAddQuantizerObservers(mod);
  ir::TransConv2d tc_want = tc;
  tc_want.input = Observed(x);
  tc_want.weights = Observed(v);
  ir::MaxPool2d pool_want = pool;
  // Of the pool only the input changes: a is observed in front of it, while p stays under its own
  // name.
  pool_want.input = Observed(a);
  // x keeps its activation histogram for the TransConv2d; the pooled p is
  // read as it is; BiasAdd and ReLU inputs are never observed.
  const auto want = ModuleOf(
      ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
      ir::FloatVecConstant{std::vector<float>(4), v}, ActivationHist(x), WeightMinMax(w),
      Conv(Observed(x), Observed(w), c), WeightMinMax(v), tc_want, ActivationHist(c),
      ir::AddOp{Observed(c), Observed(c), a}, ActivationHist(a), pool_want,
      ir::FloatVecConstant{std::vector<float>(2), k}, ir::BiasAdd{p, k, b}, ir::ReLU{b, r},
      ActivationHist(r), ir::OutputNode{{p, Observed(r)}});
  EXPECT_EQ(Nodes(out), Nodes(want));
}

ir::TransConv2d Deconv(const ir::Tensor& in, const ir::Tensor& w, const ir::Tensor& out) {
  ir::TransConv2d tc;
  tc.input = in;
  tc.weights = w;
  tc.output = out;
  return tc;
}

// A map only transposed convolutions read is signed; a model input, or a map
// another layer reads too, keeps the unsigned domain, which the rewrite
// converts for the transposed convolution.
TEST(PassAddQuantizerObservers, TransposedConvolutionInputIsSignedWhereNothingElseReadsIt) {
  const auto x = F("x"), w = F("w", {2, 2, 1, 1}), v = F("v", {2, 2, 1, 1}), c = F("c"), t = F("t");
  // Symmetric Int8 without the reduced range, against the reduced-range affine UInt8 of other
  // maps.
  const ir::InternalOperator signed_c{Hist(c, DataType::Int8, QuantizationScheme::SYMMETRIC, false)};
  const ir::InternalOperator unsigned_c{ActivationHist(c)};
  const struct {
    const char* name;
    ir::InternalModule mod;
    ir::InternalOperator want;  // the observer on c
  } kCases[] = {
      {"read by a transposed conv", ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
                                             ir::FloatVecConstant{std::vector<float>(4), v}, Conv(x, w, c),
                                             Deconv(c, v, t), ir::OutputNode{{t}}),
       signed_c},
      {"read by a transposed conv and the output",
       ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), w},
                ir::FloatVecConstant{std::vector<float>(4), v}, Conv(x, w, c), Deconv(c, v, t),
                ir::OutputNode{{t, c}}),
       unsigned_c},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    const auto out = PassAddQuantizerObservers(k.mod);
    // Index 6 in both graphs: the input and two constants take 0 to 2, the observers on x and w 3
    // and 4, and the convolution 5, so the observer on c is next.
    EXPECT_EQ(Nodes(out)[6], k.want);
  }
  const auto on_input = PassAddQuantizerObservers(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), v}, Deconv(x, v, t), ir::OutputNode{{t}}));
  // Here only the input and the constant precede it, so the observer on x is at 2.
  EXPECT_EQ(Nodes(on_input)[2], ir::InternalOperator{ActivationHist(x)});
  // An upsampling writes the unsigned type it reads, in its input's domain:
  // its output is neither observed apart nor made signed.
  ir::UpsamplingFp up;
  up.input = x;
  up.method = "nearest_neighbor";
  up.output = c;
  const auto on_upsampling = PassAddQuantizerObservers(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), v}, up, Deconv(c, v, t), ir::OutputNode{{t}}));
  EXPECT_THAT(Nodes(on_upsampling), ::testing::Contains(ir::InternalOperator{ActivationHist(x)}));
  // The transposed convolution is the sole reader of c, so without the upsampling in front of it
  // this signed observer would be expected.
  EXPECT_THAT(Nodes(on_upsampling), ::testing::Not(::testing::Contains(signed_c)));
}

// Behind a convolution an activation reads the accumulator; behind any other
// layer the map it reads is measured. A ReLU behind an add shares the add's
// domain, so the add's output stays unobserved.
TEST(PassAddQuantizerObservers, ActivationInputsAreObservedUnlessAConvolutionOrAnAddWritesThem) {
  const auto x = F("x"), a = F("a"), r = F("r");
  const struct {
    const char* name;
    ir::InternalOperator activation;
    bool behind_add;
    bool observed;
  } kCases[] = {
      {"relu on the input", ir::InternalOperator{ir::ReLU{x, r}}, false, true},
      {"leaky relu on the input", ir::InternalOperator{ir::LeakyReLUFp{x, 0.1, r}}, false, true},
      {"hard tanh on the input", ir::InternalOperator{ir::HardTanh{x, 0.0f, 1.0f, r}}, false, true},
      {"relu behind an add", ir::InternalOperator{ir::ReLU{a, r}}, true, false},
      {"leaky relu behind an add", ir::InternalOperator{ir::LeakyReLUFp{a, 0.1, r}}, true, true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    // The add brings an observer on x of its own, so looking for just any histogram would not do;
    // the search below goes by the id of the map the activation reads.
    const auto mod = k.behind_add ? ModuleOf(ir::Var{x}, ir::AddOp{x, x, a}, k.activation, ir::OutputNode{{r}})
                                  : ModuleOf(ir::Var{x}, k.activation, ir::OutputNode{{r}});
    const ir::Tensor& read = k.behind_add ? a : x;
    const auto out = PassAddQuantizerObservers(mod);
    bool found = false;
    for (const auto& node : Nodes(out)) {
      if (const auto* hist = node.get<ir::HistogramObserver>()) found = found || hist->input.id == read.id;
    }
    EXPECT_EQ(found, k.observed);
  }
}

TEST(PassAddQuantizerObserversDeath, RefusesObservedModulesAndSeveralFunctions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto x = F("x");
  // Sending x straight to the output still gives it an observer, which makes the result a module
  // the pass refuses to take again.
  const auto once = PassAddQuantizerObservers(ModuleOf(ir::Var{x}, ir::OutputNode{{x}}));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassAddQuantizerObservers(once); }),
              ::testing::ContainsRegex("Unsupported node: HistogramObserver"));
  auto two = ModuleOf(ir::Var{x}, ir::OutputNode{{x}});
  // A copy under a second name is enough: the refusal depends on the number of functions, not on
  // their content.
  two.functions["g"] = two.functions.at("f");
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassAddQuantizerObservers(two); }),
              ::testing::ContainsRegex("Received more than 1 IR functions in the module"));
}

}  // namespace
}  // namespace ruvo::quantizer

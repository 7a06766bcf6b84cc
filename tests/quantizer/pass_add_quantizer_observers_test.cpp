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
  return ir::HistogramObserver{{t, QuantizerObserverTarget::ACTIVATIONS,
                                QuantizationMode::PER_TENSOR, scheme, dtype, Observed(t)},
                               reduce_range};
}
ir::HistogramObserver ActivationHist(const ir::Tensor& t) {
  return Hist(t, DataType::UInt8, QuantizationScheme::AFFINE, true);
}
ir::MinMaxObserver WeightMinMax(const ir::Tensor& t) {
  return ir::MinMaxObserver{{t, QuantizerObserverTarget::WEIGHTS, QuantizationMode::PER_CHANNEL,
                             QuantizationScheme::SYMMETRIC, DataType::Int8, Observed(t)}};
}

TEST(PassAddQuantizerObservers, ObservesConvolutionInputsAndOutputs) {
  const auto x = F("x"), w = F("w", {4, 2, 3, 3}), y = F("y", {1, 4, 2, 2});
  const auto mod = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(72, 0.5f), w},
                            Conv(x, w, y), ir::OutputNode{{y}});
  const auto out = PassAddQuantizerObservers(mod);
  const auto want = ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(72, 0.5f), w},
                             ActivationHist(x), WeightMinMax(w), Conv(Observed(x), Observed(w), y),
                             ActivationHist(y), ir::OutputNode{{Observed(y)}});
  EXPECT_EQ(Nodes(out), Nodes(want));
  ASSERT_EQ(out.functions.count("f"), 1u);
  EXPECT_TRUE(out.functions.at("f").qparams.empty());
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

TEST(PassAddQuantizerObservers, TransposedConvolutionInputIsSignedHistogram) {
  const auto x = F("x"), v = F("v", {2, 2, 1, 1}), t = F("t");
  ir::TransConv2d tc;
  tc.input = x;
  tc.weights = v;
  tc.output = t;
  const auto out = PassAddQuantizerObservers(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{std::vector<float>(4), v}, tc, ir::OutputNode{{t}}));
  EXPECT_EQ(Nodes(out)[2],
            ir::InternalOperator{Hist(x, DataType::Int8, QuantizationScheme::SYMMETRIC, false)});
}

TEST(PassAddQuantizerObserversDeath, RefusesObservedModulesAndSeveralFunctions) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto x = F("x");
  const auto once = PassAddQuantizerObservers(ModuleOf(ir::Var{x}, ir::OutputNode{{x}}));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassAddQuantizerObservers(once); }),
              ::testing::ContainsRegex("Unsupported node: HistogramObserver"));
  auto two = ModuleOf(ir::Var{x}, ir::OutputNode{{x}});
  two.functions["g"] = two.functions.at("f");
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassAddQuantizerObservers(two); }),
              ::testing::ContainsRegex("Received more than 1 IR functions in the module"));
}

}  // namespace
}  // namespace ruvo::quantizer

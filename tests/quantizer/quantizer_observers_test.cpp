/*
 * Runs MinMaxObserver and HistogramObserver nodes inside small float interpreter graphs and checks
 * the quantization parameters and dumps they produce. Settings fills the fields common to both
 * kinds, and Observed wires one observer between an input and an output. Each Run feeds a batch
 * through it, CalculateQParams turns what was gathered into a scale and zero point, and Dump reads
 * a histogram back from its text form. Ranges and counts build up over runs until Reset, so a
 * test's expectations depend on the order of its batches. The closing tests cover the JSON dump
 * and the graphs that must be refused.
 */
#include "quantizer/quantizer_observers.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "interpreter/op_binders.h"
#include "support/interpreter_graphs.h"
#include "quantizer/observer_bindings.h"
#include "support/temp_dir.h"
#include "support/refusal.h"

namespace ruvo::quantizer {
namespace {

using execute::interpreter::F32Interpreter;
using test::MakeTensor;

// Leaves input and output unset; they must be filled in before the observer goes into a graph, as
// Observed does for its own copy.
ir::QuantizerObserver Settings(ir::QuantizationScheme scheme, ir::DataType dtype,
                               ir::QuantizationMode mode = ir::QuantizationMode::PER_TENSOR,
                               ir::QuantizerObserverTarget target = ir::QuantizerObserverTarget::ACTIVATIONS) {
  ir::QuantizerObserver s;
  s.target = target;
  s.mode = mode;
  s.scheme = scheme;
  s.dtype = dtype;
  return s;
}

// Var x (1, 1, 1, n) -> observer -> Output: x's NHWC and NCHW orders agree.
template <typename Observer>
class Observed {
 public:
  // Takes the observer by value because its input and output are overwritten here. The operators
  // are bound before the constructor returns, so a refusal while building or binding surfaces as
  // an exception from this constructor.
  Observed(Observer observer, int32_t n) : n_(n) {
    const ir::Tensor x = MakeTensor("x", {1, 1, 1, n});
    observer.input = x;
    observer.output = MakeTensor("x_observed", {1, 1, 1, n});
    graph_.operators.emplace_back(ir::Var{x});
    graph_.operators.emplace_back(observer);
    graph_.operators.emplace_back(ir::OutputNode{{observer.output}});
    interpreter_ = std::make_unique<F32Interpreter>(graph_, "f");
    interpreter_->BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  }

  // The interpreter gets bare pointers, input first and then output, so values must hold the n
  // floats given to the constructor. It is taken by value to provide a writable buffer.
  std::vector<float> Run(std::vector<float> values) {
    std::vector<float> out(values.size());
    interpreter_->Run({values.data(), out.data()});
    return out;
  }

  ObserverImplBase& observer() { return *GetAllObservers(*interpreter_).at(0); }
  F32Interpreter& interpreter() { return *interpreter_; }

 private:
  int32_t n_;
  // Declared before interpreter_, so it is destroyed after it.
  ir::InternalGraph graph_;
  std::unique_ptr<F32Interpreter> interpreter_;
};

ir::MinMaxObserver MinMax(ir::QuantizerObserver s) { return ir::MinMaxObserver{s}; }

TEST(MinMaxObserver, ParametersFromTheRangeSeen) {
  // The NaN in the first case must not disturb the range, which stays [-1, 3]. Symmetric cases use
  // the larger magnitude, here 3, over half of the 255 steps. With all zeros the scale is held at
  // 2^-23 instead of 0, and the zero point lands on the lowest Int8 value, -128, for affine and on
  // the UInt8 middle, 128, for symmetric.
  const struct {
    const char* name;
    ir::QuantizationScheme scheme;
    ir::DataType dtype;
    std::vector<float> data;
    QuantizationParameters want;
  } kCases[] = {
      // 4 / 255, zero point 0 - round(-1 / (4 / 255)) = 64.
      {"affine UInt8", ir::QuantizationScheme::AFFINE, ir::DataType::UInt8, {-1, 3, 0.5f, NAN}, {4.0f / 255.0f, 64}},
      // 3 / 127.5.
      {"symmetric Int8", ir::QuantizationScheme::SYMMETRIC, ir::DataType::Int8, {-1, 3, 2, 1}, {3.0f / 127.5f, 0}},
      {"affine zeros", ir::QuantizationScheme::AFFINE, ir::DataType::Int8, {0, 0, 0, 0}, {0x1p-23f, -128}},
      {"symmetric zeros", ir::QuantizationScheme::SYMMETRIC, ir::DataType::UInt8, {0, 0, 0, 0}, {0x1p-23f, 128}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh observer per case keeps one case's range from widening the next one's.
    Observed o(MinMax(Settings(c.scheme, c.dtype)), 4);
    const auto passed = o.Run(c.data);
    // Only the first element is compared, since the NaN in the first case would never equal
    // itself.
    EXPECT_EQ(passed[0], c.data[0]);
    const QuantizationParamNodeInfo info = o.observer().CalculateQParams();
    ASSERT_EQ(info.q_params.size(), 1u);
    EXPECT_FLOAT_EQ(info.q_params[0].scale, c.want.scale);
    EXPECT_EQ(info.q_params[0].zero_point, c.want.zero_point);
    // The parameters are reported under the observed input's id, not under the observer's output,
    // x_observed.
    EXPECT_EQ(info.tensor_id, "x");
    EXPECT_EQ(info.dtype, c.dtype);
  }
}

TEST(MinMaxObserver, NoDataGivesUnitScaleAndResetForgets) {
  Observed o(MinMax(Settings(ir::QuantizationScheme::AFFINE, ir::DataType::UInt8)), 2);
  EXPECT_EQ(o.observer().CalculateQParams().q_params, (std::vector<QuantizationParameters>{{1.0f, 0}}));
  o.Run({-5, 5});
  o.observer().Reset();
  EXPECT_EQ(o.observer().CalculateQParams().q_params, (std::vector<QuantizationParameters>{{1.0f, 0}}));
  // 2.55 / 255 is 0.01. Had the earlier [-5, 5] survived the reset, the scale would be 10 / 255,
  // about 0.039.
  o.Run({0, 2.55f});
  EXPECT_FLOAT_EQ(o.observer().CalculateQParams().q_params[0].scale, 0.01f);
}

// Axis 0 holds the three channels, so each owns two neighbouring values: {-1, 1}, {0, 2} and {-4,
// -3}. Their largest magnitudes 1, 2 and 4 give the scales expected at the end.
TEST(MinMaxObserver, PerChannelWeightsReadConsecutiveBlocks) {
  ir::InternalGraph g;
  const ir::Tensor w = MakeTensor("w", {3, 1, 1, 2});
  // Nothing consumes x, since the observed tensor is a constant, yet Run is still handed a buffer
  // for it ahead of the output.
  g.operators.emplace_back(ir::Var{MakeTensor("x", {1, 1, 1, 1})});
  g.operators.emplace_back(ir::FloatVecConstant{{-1, 1, 0, 2, -4, -3}, w});
  ir::MinMaxObserver obs{Settings(ir::QuantizationScheme::SYMMETRIC, ir::DataType::Int8,
                                  ir::QuantizationMode::PER_CHANNEL, ir::QuantizerObserverTarget::WEIGHTS)};
  obs.input = w;
  obs.output = MakeTensor("w_observed", {3, 1, 1, 2});
  g.operators.emplace_back(obs);
  g.operators.emplace_back(ir::OutputNode{{obs.output}});
  F32Interpreter interpreter(g, "f");
  interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  float x = 0;
  std::vector<float> out(6);
  // Measured once, but passed through on every run, before and after a reset.
  for (int run = 0; run < 4; ++run) {
    if (run == 2) GetAllObservers(interpreter).at(0)->Reset();
    // Refilled with a value absent from the weights, so output left over from the previous run
    // cannot pass the check.
    out.assign(6, 99.0f);
    interpreter.Run({&x, out.data()});
    EXPECT_EQ(out, (std::vector<float>{-1, 1, 0, 2, -4, -3})) << "run " << run;
  }
  // Read after the reset that precedes the third run, so that reset must not leave the weight
  // ranges empty for good.
  const auto info = GetAllObservers(interpreter).at(0)->CalculateQParams();
  ASSERT_EQ(info.q_params.size(), 3u);
  EXPECT_EQ(info.axis, 0);
  EXPECT_FLOAT_EQ(info.q_params[0].scale, 1.0f / 127.5f);
  EXPECT_FLOAT_EQ(info.q_params[1].scale, 2.0f / 127.5f);
  EXPECT_FLOAT_EQ(info.q_params[2].scale, 4.0f / 127.5f);
}

// Before any data the minimum is the largest float and the maximum is its negative, so the first
// value seen can replace both.
TEST(MinMaxObserver, DebugTextOfAFreshObserver) {
  Observed o(MinMax(Settings(ir::QuantizationScheme::AFFINE, ir::DataType::UInt8)), 2);
  std::ostringstream text;
  // With false the object ends in a comma, the form QuantizerDebugDump's output shows for an
  // object that another one follows.
  o.observer().DebugDump(text, false);
  const std::string max = "340282346638528859811704183484516925440.000000";
  EXPECT_EQ(text.str(), "{\n\"observed_id\" : \"x\",\n\"channels\" : 1,\n\"min_vals\" : [" + max +
                            "],\n\"max_vals\" : [-" + max +
                            "],\n\"observer_type\" : \"MinMaxObserver\"\n},\n");
}

ir::HistogramObserver Histogram() {
  return ir::HistogramObserver{Settings(ir::QuantizationScheme::AFFINE, ir::DataType::UInt8), false};
}

// The histogram as the observer's dump lists it.
struct Dumped {
  // These are the extremes of the data and need not be the ends of the binned range: a first batch
  // of 0.3 to 5.7 is binned over [0, 5].
  float min_val, max_val;
  std::vector<float> bins;
};

// Relies on the dump's line order: minimum, maximum, then the bin list. The + 2 skips the colon
// and the space after it. The last list item still carries the closing bracket, which std::stof
// ignores because it stops at the first character that is not part of the number.
Dumped Dump(ObserverImplBase& observer) {
  std::ostringstream text;
  observer.DumpRawParameters(text);
  std::istringstream in(text.str());
  Dumped d;
  std::string line;
  std::getline(in, line);
  d.min_val = std::stof(line.substr(line.find(':') + 2));
  std::getline(in, line);
  d.max_val = std::stof(line.substr(line.find(':') + 2));
  std::getline(in, line);
  std::istringstream list(line.substr(line.find('[') + 1));
  for (std::string item; std::getline(list, item, ',');) d.bins.push_back(std::stof(item));
  return d;
}

double Mass(const Dumped& d) {
  double sum = 0;
  for (const float b : d.bins) sum += b;
  return sum;
}

TEST(HistogramObserver, FirstBatchIsBinnedOverTheIntegerPartsOfItsExtremes) {
  {
    Observed o(Histogram(), 10);
    o.Run(std::vector<float>(10, 2.0f));  // binned over [1, 3]
    const Dumped d = Dump(o.observer());
    ASSERT_EQ(d.bins.size(), 2048u);
    // Each bin is 2 / 2048 wide, so 2.0 lies (2 - 1) * 2048 / 2 = 1024 bins above the lower end.
    EXPECT_EQ(d.bins[1024], 10.0f);
    EXPECT_EQ(Mass(d), 10.0);
  }
  {
    Observed o(Histogram(), 4);
    o.Run({-0.4f, 0.7f, 0.0f, 0.15f});  // both integer parts 0: over [-0.4, 0.7]
    const Dumped d = Dump(o.observer());
    EXPECT_EQ(d.bins[0], 1.0f);
    // 0.7 is the upper end itself; it counts in the last bin rather than falling past it.
    EXPECT_EQ(d.bins[2047], 1.0f);
    EXPECT_EQ(Mass(d), 4.0);
  }
  {
    Observed o(Histogram(), 3);
    o.Run({0.3f, 5.7f, 2.5f});  // over [0, 5]: 5.7 is not counted
    const Dumped d = Dump(o.observer());
    EXPECT_FLOAT_EQ(d.min_val, 0.3f);
    EXPECT_FLOAT_EQ(d.max_val, 5.7f);
    // One of the three values is left out of the bins, although max_val still reports it.
    EXPECT_EQ(Mass(d), 2.0);
    EXPECT_EQ(d.bins[1024], 1.0f);  // 2.5 of [0, 5]
  }
}

TEST(HistogramObserver, LaterBatchesMergeWithoutLosingMass) {
  Observed o(Histogram(), 4);
  o.Run({-0.4f, 0.7f, 0.1f, 0.2f});
  o.Run({-0.3f, 0.6f, 0.0f, 0.5f});  // inside: added bin by bin
  Dumped d = Dump(o.observer());
  EXPECT_FLOAT_EQ(d.min_val, -0.4f);
  EXPECT_FLOAT_EQ(d.max_val, 0.7f);
  EXPECT_EQ(Mass(d), 8.0);
  o.Run({-0.9f, 0.2f, 0.3f, 0.4f});  // widens the minimum only
  d = Dump(o.observer());
  EXPECT_FLOAT_EQ(d.min_val, -0.9f);
  // The merged range may reach a little past the old maximum, so only a lower bound is checked.
  EXPECT_GE(d.max_val, 0.7f);
  // Three batches of four values; the tolerance leaves room for float rounding when old counts
  // move to new bins.
  EXPECT_NEAR(Mass(d), 12.0, 1e-3);
}

TEST(HistogramObserver, AZeroWidthFirstBatchCanBeWidened) {
  Observed o(Histogram(), 4);
  o.Run(std::vector<float>(4, 2.0f));
  o.Run(std::vector<float>(4, 2.0f));
  EXPECT_EQ(Dump(o.observer()).bins[1024], 8.0f);
  // None of these values falls in bin 1024 of [0, 4], so the 8 expected there can only be the two
  // earlier batches, carried over whole: 2.0 * 2048 / 4 = 1024.
  o.Run({0.0f, 4.0f, 1.0f, 3.0f});
  const Dumped d = Dump(o.observer());
  EXPECT_EQ(d.min_val, 0.0f);
  EXPECT_EQ(d.max_val, 4.0f);
  EXPECT_EQ(Mass(d), 12.0);
  EXPECT_EQ(d.bins[1024], 8.0f);  // 2.0 in [0, 4]
  const auto q = o.observer().CalculateQParams().q_params.at(0);
  // Guards against a zero-width start leaking a division by zero into the scale.
  EXPECT_TRUE(std::isfinite(q.scale) && q.scale > 0.0f);
}

TEST(HistogramObserver, UnseenOrResetGivesUnitScale) {
  Observed o(Histogram(), 2);
  EXPECT_EQ(o.observer().CalculateQParams().q_params, (std::vector<QuantizationParameters>{{1.0f, 0}}));
  o.Run({-1.0f, 1.0f});
  o.observer().Reset();
  EXPECT_EQ(o.observer().CalculateQParams().q_params, (std::vector<QuantizationParameters>{{1.0f, 0}}));
}

TEST(HistogramObserver, UniformDataKeepsMostOfItsRange) {
  std::vector<float> data(1000);
  // Dividing by 999 makes the last of the 1000 values reach 0.5, for a total range of exactly 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = -0.5f + static_cast<float>(i) / 999.0f;
  Observed o(Histogram(), 1000);
  o.Run(data);
  const auto q = o.observer().CalculateQParams().q_params.at(0);
  // An L2 search over a uniform histogram trims little: about 1 / 255 per level.
  EXPECT_GT(q.scale, 0.9f / 255.0f);
  EXPECT_LE(q.scale, 1.0f / 255.0f + 1e-6f);
  // Untrimmed, the zero point would be 0.5 * 255 = 127.5, rounded to 128; the margin allows for
  // uneven trimming of the two ends.
  EXPECT_NEAR(q.zero_point, 128, 3);
}

TEST(QuantizerDebugDump, WritesOneObjectPerObserver) {
  ruvo::testing::TempDir dir;
  const auto previous = std::filesystem::current_path();
  // The dump goes to a fixed file name in the working directory, so the test moves into a
  // temporary one first. The read lambda uses the same relative name and must run before the
  // directory is changed back.
  std::filesystem::current_path(dir.path());
  const auto read = [] {
    std::ifstream in("qtzer_dump.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    ir::InternalGraph g;
    const ir::Tensor x = MakeTensor("x", {1, 1, 1, 1});
    g.operators.emplace_back(ir::Var{x});
    g.operators.emplace_back(ir::OutputNode{{x}});
    F32Interpreter plain(g, "f");
    QuantizerDebugDump(plain);
    EXPECT_EQ(read(), "[\n]");
  }
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 1, 1, 1});
  ir::MinMaxObserver a = MinMax(Settings(ir::QuantizationScheme::AFFINE, ir::DataType::UInt8));
  a.input = x;
  a.output = MakeTensor("x_observed", {1, 1, 1, 1});
  ir::HistogramObserver b = Histogram();
  // Chaining b onto a's output puts two observers in one graph, which is what exercises the
  // separator between objects.
  b.input = a.output;
  b.output = MakeTensor("x_observed_observed", {1, 1, 1, 1});
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(a);
  g.operators.emplace_back(b);
  g.operators.emplace_back(ir::OutputNode{{b.output}});
  F32Interpreter interpreter(g, "f");
  interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>();
  QuantizerDebugDump(interpreter);
  const std::string text = read();
  // Restored before dir is destroyed, so the process is not left in the temporary directory.
  std::filesystem::current_path(previous);
  // Searching backwards from position 0 can match only at the start of the text, so this is a
  // prefix check.
  EXPECT_EQ(text.rfind("[\n{\n\"observed_id\" : \"x\",", 0), 0u);
  EXPECT_NE(text.find("\"observer_type\" : \"MinMaxObserver\"\n},\n{\n\"observed_id\" : \"x_observed\","), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"observer_type\" : \"HistogramObserver\"\n}\n]")) << text.substr(text.size() - 60);
}

TEST(ObserverDeathTest, PerChannelHistogramsAndIntegerObserversAreRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ir::HistogramObserver per_channel = Histogram();
  per_channel.mode = ir::QuantizationMode::PER_CHANNEL;
  // No data is run: the constructor of Observed must already throw.
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { Observed(per_channel, 2); }),
              ::testing::ContainsRegex("Histogram observer can only be PER_TENSOR mode"));
}

// The observers are the float interpreter's rows only: the quantized
// binders still refuse observer nodes.
TEST(ObserverBindings, OnlyTheFloatInterpreterBindsObservers) {
  using execute::interpreter::CompatibilityMode;
  using execute::interpreter::CreateInterpreter;
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 1, 1, 2});
  ir::MinMaxObserver a = MinMax(Settings(ir::QuantizationScheme::AFFINE, ir::DataType::UInt8));
  a.input = x;
  a.output = MakeTensor("x_observed", {1, 1, 1, 2});
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(a);
  g.operators.emplace_back(ir::OutputNode{{a.output}});
  const auto fp = CreateInterpreter(g, "f", compile::ExecutionTarget::Interpreter, CompatibilityMode::NONE);
  // The cast to a reference throws std::bad_cast if the created interpreter is of another type, so
  // a wrong choice fails the test.
  EXPECT_EQ(GetAllObservers(dynamic_cast<const F32Interpreter&>(*fp)).size(), 1u);
  const struct {
    CompatibilityMode mode;
    const char* message;
  } kQuantized[] = {
      {CompatibilityMode::NONE, "MinMaxObserver on quantized interpreter (node x_observed)"},
      {CompatibilityMode::OLVET1, "MinMaxObserver on OLVET1 quantized interpreter (node x_observed)"},
  };
  // The graph is the one the float interpreter has just accepted; only the target and mode differ,
  // and CreateInterpreter itself must throw. The message names the observer by its output tensor's
  // id.
  for (const auto& q : kQuantized) {
    EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>(
                    [&] { CreateInterpreter(g, "q", compile::ExecutionTarget::InterpreterHw, q.mode); }),
                ::testing::HasSubstr(std::string("Could not find binding for IR operation ") + q.message));
  }
}

}  // namespace
}  // namespace ruvo::quantizer

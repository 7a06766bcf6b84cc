/*
 * Checks the quantizer end to end on a tiny convolution model: observers are inserted, float
 * images run through them, and the gathered statistics become scales, zero points and serialized
 * bytes. The helpers build that road in steps, from float model to observed graph to quantizer,
 * either directly or through an encoded artefact. Calibration has to come before the transform,
 * and the transform before the parameter text is asked for. The later tests load the bytes back
 * and run them against the float model, provoke the refusals, and start a child process to see the
 * dump file.
 */
#include "quantizer/rvyn_quantize.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "graph_builders.h"
#include "interpreter/op_binders.h"
#include "ir/byte_buffer_io.h"
#include "ir/stored_graph.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "support/temp_dir.h"
#include "virtual/passes/pass_transform_ir.h"
#include "support/refusal.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;
using ir::DataType;

constexpr int32_t kChannels = 2;
constexpr int32_t kSide = 4;
// 2 * 4 * 4 = 32 floats. Input and output buffers share this size because the model keeps the
// shape of x up to r.
constexpr size_t kRvynElements = size_t{kChannels} * kSide * kSide;

// x -> Conv2d 3x3 (pad 1) -> c -> BiasAdd -> y -> ReLU -> r -> output.
ir::InternalModule ConvModel() {
  const auto x = F("x", {1, kChannels, kSide, kSide}), w = F("w", {kChannels, kChannels, 3, 3});
  const auto c = F("c", {1, kChannels, kSide, kSide}), b = F("b", {kChannels});
  const auto y = F("y", {1, kChannels, kSide, kSide}), r = F("r", {1, kChannels, kSide, kSide});
  std::vector<float> weights(36);
  // The remainder is cast to int before 3 is taken off, since size_t would wrap below zero. The
  // weights cycle through -0.15 to 0.15: i = 0 gives -3 and so -0.15, i = 6 gives 3 and so 0.15.
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.05f * static_cast<float>(int(i % 7) - 3);
  auto conv = Conv(x, w, c);
  // One pixel on each side keeps the map at 4 + 2 - 3 + 1 = 4, which the declared shapes of c, y
  // and r rely on.
  conv.padding = {1, 1, 1, 1};
  return ModuleOf(ir::Var{x}, ir::FloatVecConstant{weights, w}, conv,
                  ir::FloatVecConstant{{0.1f, -0.2f}, b}, ir::BiasAdd{c, b, y}, ir::ReLU{y, r},
                  ir::OutputNode{{r}});
}

std::vector<uint8_t> Artefact(const ir::InternalModule& mod, int32_t target = 6, uint32_t mode = 0) {
  return ir::EncodeToBytes(target, mode, mod);
}

// Builds the quantizer straight from the observed graph, without the encoding and decoding that
// CreateQuantizer goes through. It takes the first function, so the module must not be empty.
std::unique_ptr<QuantizerImpl> ObservedQuantizer(const ir::InternalModule& float_model) {
  const auto observed = PassAddQuantizerObservers(float_model);
  const auto& [name, graph] = *observed.functions.begin();
  return std::make_unique<QuantizerImpl>(graph, name);
}

// Calibration images in [-1, 1), NHWC, from the system's generator.
std::vector<std::vector<float>> Images(int count) {
  std::mt19937_64 gen(5489);
  std::vector<std::vector<float>> images(count, std::vector<float>(kRvynElements));
  for (auto& image : images) {
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives [0, 2): 0
    // becomes -1, 2^23 becomes 0, and the largest value stays just below 1. The fixed seed makes
    // the first image the same whatever the count.
    for (auto& v : image) v = static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f;
  }
  return images;
}

TEST(Quantizer, CreatesFromQuantizerAndInterpreterArtefacts) {
  const auto observed = PassAddQuantizerObservers(ConvModel());
  for (const int32_t target : {6, 0}) {
    SCOPED_TRACE(target);
    const auto q = CreateQuantizer(Artefact(observed, target));
    ASSERT_NE(q, nullptr);
    EXPECT_FALSE(q->GetInterpreterNodeList().empty());
  }
}

// Observers that saw nothing report scale 1 and zero point 0 per channel.
TEST(Quantizer, UncalibratedObserversGiveUnitScales) {
  const auto q = ObservedQuantizer(ConvModel());
  const auto params = q->GetQuantizationParams();
  // Only the input, the weights and the final output are observed; c, y and the bias b have no
  // entry.
  ASSERT_EQ(params.size(), 3u);
  for (const char* id : {"x", "w", "r"}) {
    SCOPED_TRACE(id);
    const auto& d = params.at(id);
    EXPECT_EQ(d.tensor_id, id);
    // The std::string is needed because comparing two const char* would compare addresses, not
    // text.
    EXPECT_EQ(d.q_params.size(), id == std::string("w") ? 2u : 1u);
    for (const auto& p : d.q_params) EXPECT_EQ(p, (QuantizationParameters{1.0f, 0}));
  }
  EXPECT_EQ(params.at("w").dtype, DataType::Int8);
  EXPECT_EQ(params.at("x").dtype, DataType::UInt8);
}

TEST(Quantizer, ParameterTextEscapesIdsAndKeepsTheLastTransform) {
  const auto x = F("x\"q");
  const auto q = ObservedQuantizer(ModuleOf(ir::Var{x}, ir::OutputNode{{x}}));
  // Without this first transform the next call would throw, as the refusal test shows.
  q->QuantizeTransform();
  EXPECT_EQ(q->CalculateQParams(), "{\n\"x\\\"q\" : [[1, 0]]\n}");
  std::vector<float> in(32, 2.0f), out(32);
  q->RunCalibrationImage({in.data(), out.data()});
  // Observing leaves the values as they are, so a graph of just an input and an output copies its
  // data.
  EXPECT_EQ(out, in);
  // Statistics change nothing until the next transform; Reset keeps the result.
  EXPECT_EQ(q->CalculateQParams(), "{\n\"x\\\"q\" : [[1, 0]]\n}");
  q->QuantizeTransform();
  const std::string calibrated = q->CalculateQParams();
  EXPECT_NE(calibrated, "{\n\"x\\\"q\" : [[1, 0]]\n}");
  q->Reset();
  EXPECT_EQ(q->CalculateQParams(), calibrated);
  // The return to scale 1 shows that Reset did clear the statistics, although the earlier result
  // outlived it.
  q->QuantizeTransform();
  EXPECT_EQ(q->CalculateQParams(), "{\n\"x\\\"q\" : [[1, 0]]\n}");
}

TEST(Quantizer, RestoresTheCallersRoundingMode) {
  const auto q = ObservedQuantizer(ConvModel());
  auto images = Images(1);
  std::vector<float> out(kRvynElements);
  // The image is generated before the switch, so upward rounding touches only the quantizer's
  // calls.
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  q->RunCalibrationImage({images[0].data(), out.data()});
  q->GetQuantizationParams();
  q->QuantizeTransform();
  EXPECT_EQ(std::fegetround(), FE_UPWARD);
  // The mode belongs to the thread, so tests that follow in this process would otherwise inherit
  // it.
  std::fesetround(FE_TONEAREST);
}

TEST(Quantizer, QuantizedBytesLoadBackAsTheTransformedGraph) {
  const auto q = ObservedQuantizer(ConvModel());
  auto images = Images(1);
  std::vector<float> out(kRvynElements);
  q->RunCalibrationImage({images[0].data(), out.data()});
  const auto bytes = q->QuantizeTransform();
  const ir::Module loaded = LoadRuvoQuantizedModule(bytes, "f");
  ASSERT_EQ(loaded.functions.count("f"), 1u);
  const ir::Graph& graph = loaded.functions.at("f");
  // Re-encoding what was read gives the same bytes.
  EXPECT_EQ(ir::EncodeToBytes(graph), bytes);
  // The weights were observed too, but the graph's own table lists just the input and the output.
  EXPECT_EQ(graph.qparams.size(), 2u);
  EXPECT_EQ(graph.qparams.count("x"), 1u);
  EXPECT_EQ(graph.qparams.count("r"), 1u);
}

// The whole road without the compiler: calibrate on three images, quantize,
// run the quantized graph on the integer interpreter, and compare with the
// float model within two output quantisation steps.
TEST(Quantizer, QuantizedModelFollowsTheFloatModel) {
  const auto model = ConvModel();
  const auto q = ObservedQuantizer(model);
  auto images = Images(3);
  std::vector<float> scratch(kRvynElements);
  // All images feed the same observers, so the ranges cover the three inputs compared below. The
  // float outputs of these runs are not used.
  for (auto& image : images) q->RunCalibrationImage({image.data(), scratch.data()});
  const auto bytes = q->QuantizeTransform();
  const auto quantized = compile::passTransformToInternalIr(LoadRuvoQuantizedModule(bytes, "f"));
  const ir::InternalGraph& qgraph = quantized.functions.at("f");
  ASSERT_EQ(qgraph.qparams.at("r").size(), 1u);
  const float step = qgraph.qparams.at("r").front().scale;

  // The reference runs the model as it was before observers were added, so the comparison covers
  // insertion as well as quantization.
  execute::interpreter::F32Interpreter reference(model.functions.at("f"), "f");
  reference.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
  auto integer = execute::interpreter::CreateInterpreter(
      qgraph, "f", compile::ExecutionTarget::InterpreterHw,
      execute::interpreter::CompatibilityMode::NONE);
  for (size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<float> want(kRvynElements), got(kRvynElements);
    reference.Run({images[k].data(), want.data()});
    integer->Run({images[k].data(), got.data()});
    // The bound scales with the output's resolution: a step of 0.01 would allow a difference of
    // 0.02.
    for (size_t i = 0; i < kRvynElements; ++i) EXPECT_LE(std::fabs(got[i] - want[i]), 2 * step) << i;
  }
}

TEST(QuantizerRefusals, BadArtefactsAndEarlyQueries) {
  using ruvo::testing::RefusalOf;
  const auto observed = PassAddQuantizerObservers(ConvModel());
  EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { CreateQuantizer(Artefact(observed, 1, 1)); }),
            "Check failed: compat_mode == execute::interpreter::CompatibilityMode::NONE "
            "Compatibility mode is not supported for fp32 graphs");
  auto two = observed;
  two.functions["g"] = two.functions.at("f");
  EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { CreateQuantizer(Artefact(two)); }),
            "Check failed: mod.functions.size() == 1 Received more than 1 functions");
  auto truncated = Artefact(observed);
  // Half of a valid artefact starts correctly and then breaks off, unlike the two-byte and empty
  // inputs below, which fail from the start.
  truncated.resize(truncated.size() / 2);
  EXPECT_THAT(RefusalOf<std::runtime_error>([&] { CreateQuantizer(truncated); }),
              ::testing::StartsWith("Error: Deserialization: "));
  EXPECT_THAT(RefusalOf<std::runtime_error>([] { LoadRuvoQuantizedModule({0x01, 0x02}, "f"); }),
              ::testing::StartsWith("Error: Deserialization: "));
  EXPECT_THAT(RefusalOf<std::runtime_error>([] { LoadRuvoQuantizedModule({}, "f"); }),
              ::testing::StartsWith("Error: Deserialization: "));
  EXPECT_EQ(RefusalOf<std::logic_error>([&] { CreateQuantizer(Artefact(observed))->CalculateQParams(); }),
            "Check failed: qtz_result_.has_value() Attempted to calculate Q params before "
            "quantization transformation is done");
  // A second observer on x, as no insertion would make it.
  auto doubled = observed;
  auto& ops = doubled.functions.at("f").operators;
  // Index 2 has to be the observer of x, so a change in where the pass places observers must be
  // followed here. It is copied by value because the insertion below moves the vector's elements.
  ir::HistogramObserver again = *ops[2].get<ir::HistogramObserver>();
  // A new output id keeps the two results distinct, leaving the shared observed tensor as the
  // clash.
  again.output.id = "x_again";
  ops.insert(ops.begin() + 3, ir::InternalOperator{again});
  EXPECT_EQ(RefusalOf<std::invalid_argument>([&] { CreateQuantizer(Artefact(doubled)); }),
            "Unsupported multiple observers for x");
}

// The dump flag is read when the library loads, so this test runs itself
// again in a child process that has the variable set, in a temporary
// directory, and reads the file the child wrote.
TEST(QuantizerDumpFlag, CalculateQParamsWritesTheDumpFile) {
  // This branch is the child's part: it goes through calibration, transform and query, then
  // returns, and the parent does the checking.
  if (std::getenv("RUVO_QUANTIZER_DEBUG_DUMP") != nullptr) {
    const auto q = CreateQuantizer(Artefact(PassAddQuantizerObservers(ConvModel())));
    auto images = Images(1);
    std::vector<float> out(kRvynElements);
    q->RunCalibrationImage({images[0].data(), out.data()});
    q->QuantizeTransform();
    q->CalculateQParams();
    return;
  }
  const ruvo::testing::TempDir dir;
  std::vector<std::string> env_text{"RUVO_QUANTIZER_DEBUG_DUMP=1"};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  // Pointers are taken once env_text has stopped growing, since growth can move the strings and
  // leave earlier pointers dangling.
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=QuantizerDumpFlag.CalculateQParamsWritesTheDumpFile";
  // The first entry stands for the program name, which gtest does not parse as a flag, so the
  // filter is given twice. It limits the child to this one test.
  char* argv[] = {filter.data(), filter.data(), nullptr};
  // Strings and arrays are ready before the fork, so the child makes no allocation between fork
  // and execve, where another thread's lock could be held forever.
  const std::string dir_path = dir.path().string();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The kernel resolves this path to the running binary, so it still works after the directory
    // change even if the test was started by a relative path.
    if (chdir(dir_path.c_str()) == 0) execve("/proc/self/exe", argv, env.data());
    // Reached only when chdir or execve fails. _exit skips the exit handlers copied from the
    // parent, and 127 fails the status check below.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::ifstream file(dir.path() / "qtzer_dump.json");
  ASSERT_TRUE(file.is_open());
  std::ostringstream text;
  text << file.rdbuf();
  const std::string dump = text.str();
  // Stops here on a short file, because back() on an empty string is undefined.
  ASSERT_GE(dump.size(), 4u);
  EXPECT_EQ(dump.substr(0, 2), "[\n");
  EXPECT_EQ(dump.back(), ']');
  // Observers in ascending output id: r, w, x.
  const auto r = dump.find("\"observed_id\" : \"r\"");
  const auto w = dump.find("\"observed_id\" : \"w\"");
  const auto x = dump.find("\"observed_id\" : \"x\"");
  // Presence is checked first because npos is the largest value, so a missing x would still pass
  // the test w < x.
  ASSERT_NE(r, std::string::npos);
  ASSERT_NE(w, std::string::npos);
  ASSERT_NE(x, std::string::npos);
  EXPECT_LT(r, w);
  EXPECT_LT(w, x);
  size_t objects = 0, closing = 0;
  // Every object opens with a brace and a newline, but only those with a successor close with a
  // comma: three observers give 3 openings and 2 such closings.
  for (size_t at = dump.find("{\n"); at != std::string::npos; at = dump.find("{\n", at + 1)) ++objects;
  for (size_t at = dump.find("},\n"); at != std::string::npos; at = dump.find("},\n", at + 1)) ++closing;
  EXPECT_EQ(objects, 3u);
  EXPECT_EQ(closing, 2u);
}

}  // namespace
}  // namespace ruvo::quantizer

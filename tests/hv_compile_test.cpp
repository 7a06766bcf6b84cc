/*
 * Runs models through the two interpreter targets from compilation to output values, using
 * artefacts made by Compile and executed by hv_execute. ReluModel and HalvingModel build graphs by
 * hand, and RunOn feeds one input of four floats and returns the four outputs. The remaining tests
 * cover refusal messages, damaged or extended artefacts, access to interpreter buffers after a
 * run, and Compile called from several threads.
 */
#include "hv_compile.h"

#include <gtest/gtest.h>

#include <thread>

#include "hv_execute.h"
#include "runtime/interpreter_executor.h"

namespace ruvo::compile {
namespace {

using Bytes = std::vector<uint8_t>;
const char* kInterpreter = "target: Interpreter\nmax_tile_height: 8\nmax_tile_width: 8\n";
const char* kInterpreterHw = "target: InterpreterHw\nmax_tile_height: 8\nmax_tile_width: 8\n";

// Operators are joined by tensor id, so building the same id twice with equal type and shape
// refers to one value. The shape holds four elements, which fixes the buffer sizes used in the
// tests.
ir::Tensor T(const std::string& id, ir::DataType type) { return {type, {{1, 1, 2, 2}, 4, 4}, id}; }
ir::Tensor Scalar(const std::string& id, ir::DataType type) { return {type, {{1}, 1, 1}, id}; }

ir::Module ReluModel() {
  ir::Graph g;
  g.operators.emplace_back(ir::Var{T("x", ir::DataType::Float32)});
  g.operators.emplace_back(ir::ReLU{T("x", ir::DataType::Float32), T("r", ir::DataType::Float32)});
  g.operators.emplace_back(ir::OutputNode{{T("r", ir::DataType::Float32)}});
  ir::Module m;
  m.functions["f"] = g;
  return m;
}

// x (Int8, scale 0.5) -> 1x1 convolution by 2 (scale 0.25) -> Requantize to
// UInt8 at scale 0.5: y = x / 2 in real terms.
ir::Module HalvingModel() {
  ir::Graph g;
  // Both helpers append the constant to the graph and return a tensor for it, so a call inside an
  // expression also adds an operator. Operator order therefore follows call order.
  auto f32 = [&](const std::string& id, float v) {
    g.operators.emplace_back(ir::FloatVecConstant{{v}, Scalar(id, ir::DataType::Float32)});
    return Scalar(id, ir::DataType::Float32);
  };
  auto i32 = [&](const std::string& id, int32_t v) {
    g.operators.emplace_back(ir::Int32VecConstant{{v}, Scalar(id, ir::DataType::Int32)});
    return Scalar(id, ir::DataType::Int32);
  };
  const ir::Tensor x = T("x", ir::DataType::Int8);
  const ir::Tensor w{ir::DataType::Int8, {{1, 1, 1, 1}, 4, 1}, "w"};
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::Int8VecConstant{{2}, w});
  ir::QuantizedConv2d conv{};
  conv.dilations = {1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.outputChannels = 1;
  conv.input = x;
  conv.weights = w;
  // The accumulator scale has to be the product of input and weight scales: 0.5 * 0.25 = 0.125,
  // the value given to Requantize and to the qparams of "acc".
  conv.input_scale = f32("xs", 0.5f);
  conv.input_zero_point = i32("xz", 0);
  conv.weight_scale = f32("ws", 0.25f);
  conv.weight_zero_point = i32("wz", 0);
  conv.output = T("acc", ir::DataType::Int32);
  g.operators.emplace_back(conv);
  // Arguments are evaluated before emplace_back runs, so the four constants precede the Requantize
  // that reads them. The zero point 128 leaves room for negative results in UInt8: -2.0 is stored
  // as -4, accumulates to -8, means -1.0 and becomes -2 + 128 = 126.
  g.operators.emplace_back(ir::Requantize{conv.output, f32("as", 0.125f), i32("az", 0), f32("ys", 0.5f),
                                          i32("yz", 128), T("y", ir::DataType::UInt8)});
  g.operators.emplace_back(ir::OutputNode{{T("y", ir::DataType::UInt8)}});
  // These repeat the scales and zero points of the constants above and have to be changed together
  // with them.
  g.qparams["x"] = {{0.5f, 0}};
  g.qparams["acc"] = {{0.125f, 0}};
  g.qparams["y"] = {{0.5f, 128}};
  ir::Module m;
  m.functions["f"] = g;
  return m;
}

std::vector<float> RunOn(const Bytes& artefact, std::vector<float> input) {
  // The fill value -99 is not an expected result in these tests, so an output that was never
  // written shows up.
  std::vector<float> output(4, -99.0f);
  // Buffers are passed as inputs first, then outputs, and have to stay alive until Execute
  // returns.
  std::vector<void*> buffers{input.data(), output.data()};
  const auto metrics = execute::Execute(artefact, "f", buffers);
  EXPECT_EQ(metrics.values().count("profiling_runtime"), 1u);
  return output;
}

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // Returned as ordinary text, so a call that fails to throw appears as a readable mismatch in
  // EXPECT_EQ.
  return "no exception";
}

TEST(Compile, InterpreterRoadEndToEnd) {
  const Bytes artefact = Compile(ReluModel(), "garbage: [", kInterpreter);  // arch text unread
  ASSERT_GE(artefact.size(), 4u);
  EXPECT_EQ(Bytes(artefact.begin(), artefact.begin() + 4), (Bytes{0x00, 0x00, 0xB9, 0x01}));
  EXPECT_EQ(RunOn(artefact, {-1.5f, 2.0f, 0.0f, -3.0f}), (std::vector<float>{0, 2, 0, 0}));
}

TEST(Compile, InterpreterHwRoadInBothArithmetics) {
  struct Case {
    const char* arch;
    uint8_t mode;
  };
  // Whole-number inputs keep the result free of rounding, since the stored output is x + 128 (1.0
  // gives 129, read back as 0.5). Both modes can thus be held to the same exact floats, while byte
  // 1 shows which one was chosen.
  for (const Case& c : {Case{"arch: \"VYNT202L0002\"", 1}, Case{"arch: VYNK101S0001", 0}}) {
    SCOPED_TRACE(c.arch);
    const Bytes artefact = Compile(HalvingModel(), c.arch, kInterpreterHw);
    EXPECT_EQ(artefact[0], 0x01);
    EXPECT_EQ(artefact[1], c.mode);
    EXPECT_EQ(RunOn(artefact, {1.0f, -2.0f, 3.0f, 4.0f}), (std::vector<float>{0.5f, -1.0f, 1.5f, 2.0f}));
  }
}

TEST(Compile, Refusals) {
  EXPECT_EQ(MessageOf([] { Compile(ReluModel(), "", "[1,2]"); }), "Wrong compiler config '[1,2]'");
  // Unlike the plain Interpreter target, InterpreterHw does read the architecture text, so the
  // same "garbage" is refused here.
  EXPECT_EQ(MessageOf([] { Compile(HalvingModel(), "garbage", kInterpreterHw); }),
            "ERROR while parsing arch string: Wrong arch config 'garbage'");
  EXPECT_THROW(Compile(ir::Module{}, "", kInterpreter), std::invalid_argument);
}

TEST(CreateExecutor, RefusesWhatCannotRunAndIgnoresTrailingBytes) {
  Bytes artefact = Compile(ReluModel(), "", kInterpreter);
  Bytes quantizer = artefact;
  // The first byte selects the target, so changing it alone is enough to turn a working artefact
  // into one that cannot be run.
  quantizer[0] = 0x06;
  EXPECT_EQ(MessageOf([&] { execute::CreateExecutor(quantizer); }), "Error: target is not supported");
  const Bytes truncated(artefact.begin(), artefact.end() - 3);
  EXPECT_EQ(MessageOf([&] { execute::CreateExecutor(truncated); }).rfind("Error: Deserialization: ", 0), 0u);
  artefact.insert(artefact.end(), {0xDE, 0xAD});
  EXPECT_EQ(RunOn(artefact, {1, -1, 1, -1}), (std::vector<float>{1, 0, 1, 0}));
}

TEST(CreateExecutor, InterpreterExecutorInspectsItsInterpreter) {
  const auto executor = execute::CreateExecutor(Compile(ReluModel(), "", kInterpreter));
  // The cast gives a second view of the same object, so executor has to outlive inspect.
  const auto* inspect = dynamic_cast<const ruvo::interpreter::Interpreter_*>(executor.get());
  ASSERT_NE(inspect, nullptr);
  std::vector<float> in{-1, 5, 0, 2}, out(4);
  std::vector<void*> buffers{in.data(), out.data()};
  // The graph is called "f", yet the run is expected to work under another name with this
  // executor.
  execute::Execute(executor.get(), "any name", buffers);
  ASSERT_TRUE(inspect->GetInterpreterBuffer("r").has_value());
  // The size counts elements, not bytes: 1 * 1 * 2 * 2 = 4, where four Float32 values would take
  // 16 bytes.
  EXPECT_EQ(inspect->GetInterpreterBuffer("r")->size, 4u);
  EXPECT_FALSE(inspect->GetInterpreterNodeList().empty());
}

TEST(Compile, ConcurrentFirstCallsSetUpLoggingOnce) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot without a lock or a
  // reallocation; the slots are read only after the joins.
  std::vector<size_t> sizes(8);
  for (size_t i = 0; i < sizes.size(); ++i) {
    threads.emplace_back([&sizes, i] { sizes[i] = Compile(ReluModel(), "", kInterpreter).size(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ruvo_logging_init_);
  for (size_t s : sizes) EXPECT_EQ(s, sizes[0]);
}

}  // namespace
}  // namespace ruvo::compile

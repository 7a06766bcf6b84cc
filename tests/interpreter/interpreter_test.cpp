/*
 * Checks the interpreter from its data movers upwards: layout reordering and byte copies first,
 * then graphs that are built, bound and run, then the errors of graphs and calls it refuses.
 * Several graphs start from Identity, a Var wired straight to its Output, with a node inserted
 * between the two. Run takes raw pointers, inputs before outputs, in NHWC order, while the arrays
 * kept under outputs by tensor id are NCHW. Shapes are refused by the constructor, missing
 * operands and unsupported operators at binding, and a wrong buffer count by Run, so each refusal
 * test stops at the step it concerns.
 */
#include "interpreter/interpreter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interpreter/interpreter_utils.h"
#include "interpreter/op_binders.h"
#include "support/interpreter_graphs.h"
#include "support/refusal.h"

namespace ruvo::execute::interpreter {
namespace {

using compile::ExecutionTarget;
using test::MakeTensor;
using ::testing::HasSubstr;
using ruvo::testing::RefusalOf;

TEST(LayoutReorder, NhwcAndNchwIndexTheSameElement) {
  // (1, 2, 2, 3) NHWC: element 5 is h 0, w 1, c 2, which NCHW puts at
  // (c 2 * 2 + h 0) * 2 + w 1 = 9.
  std::vector<int32_t> nhwc(12);
  std::iota(nhwc.begin(), nhwc.end(), 0);
  // The values run from 0 to 11, so -1 marks an element that was never written.
  std::vector<int32_t> nchw(12, -1);
  ConvertToNCHW<int32_t>(nchw.data(), nhwc.data(), {1, 2, 2, 3});
  EXPECT_EQ(nchw[9], 5);
  EXPECT_EQ(nchw, (std::vector<int32_t>{0, 3, 6, 9, 1, 4, 7, 10, 2, 5, 8, 11}));
  std::vector<int32_t> back(12, -1);
  // Both converters take the NCHW pointer first, so here the source comes first and the
  // destination second. The dims follow the layout of the source, hence {1, 3, 2, 2} on the way
  // back.
  ConvertToNHWC<int32_t>(nchw.data(), back.data(), {1, 3, 2, 2});
  EXPECT_EQ(back, nhwc);
  // A height of 0 leaves no elements to move, so the destination must keep its filler although the
  // other dims are positive.
  std::vector<int32_t> untouched(12, -1);
  ConvertToNCHW<int32_t>(untouched.data(), nhwc.data(), {1, 0, 2, 3});
  EXPECT_EQ(untouched, std::vector<int32_t>(12, -1));
}

template <typename T>
void ExpectLargeReorderRoundTrip() {
  // Dims that no tile divides, above the size moved on one thread.
  const int32_t n = 2, h = 37, w = 29, c = 33;
  std::vector<T> nhwc(static_cast<size_t>(n) * h * w * c);
  // As a byte, i * 7 alone repeats every 256 elements, so a tile displaced by 256 would go unseen.
  // The i / 251 term breaks that period: i = 0 gives 0, while i = 256 gives 1793, which is 1 as a
  // uint8_t.
  for (size_t i = 0; i < nhwc.size(); ++i) nhwc[i] = static_cast<T>(i * 7 + i / 251);
  std::vector<T> want(nhwc.size());
  for (int32_t in = 0; in < n; ++in)
    for (int32_t ih = 0; ih < h; ++ih)
      for (int32_t iw = 0; iw < w; ++iw)
        for (int32_t ic = 0; ic < c; ++ic) {
          // Both indices are row-major with the last dim fastest. For n 0, h 1, w 2, c 3 the
          // source is (1 * 29 + 2) * 33 + 3 = 1026 and the target (3 * 37 + 1) * 29 + 2 = 3250.
          want[((static_cast<size_t>(in) * c + ic) * h + ih) * w + iw] =
              nhwc[((static_cast<size_t>(in) * h + ih) * w + iw) * c + ic];
        }
  std::vector<T> nchw(nhwc.size());
  ConvertToNCHW<T>(nchw.data(), nhwc.data(), {n, h, w, c});
  EXPECT_EQ(nchw, want);
  std::vector<T> back(nhwc.size());
  ConvertToNHWC<T>(nchw.data(), back.data(), {n, c, h, w});
  EXPECT_EQ(back, nhwc);
}

TEST(LayoutReorder, LargeTensorsMoveInParallelTilesWithTheSameResult) {
  // One-byte and four-byte elements move the same 70818 positions, so an error tied to the element
  // size shows in one of the two.
  ExpectLargeReorderRoundTrip<uint8_t>();
  ExpectLargeReorderRoundTrip<int32_t>();
}

// The copy moves exactly the bytes asked for, whatever the alignment of the
// destination, in ranges shorter than one aligned store, between, and large
// enough to be split over threads at odd points.
TEST(ByteCopies, MoveExactlyTheRangeAtAnyAlignment) {
  struct Case {
    size_t offset, bytes;
  };
  // Offsets shift the destination away from the start of its allocation and the odd lengths leave
  // a tail after whole blocks. The first case is an empty range, which must write nothing.
  const Case kCases[] = {{0, 0}, {3, 5}, {1, 15}, {0, 16}, {7, 63}, {16, 64}, {9, 200},
                         {5, 300007}, {0, 262144}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.offset) + " + " + std::to_string(c.bytes));
    std::vector<uint8_t> source(c.bytes);
    // The i / 977 term keeps the pattern from repeating every 256 bytes, so a chunk copied from
    // the wrong multiple of 256 does not compare equal.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 31 + i / 977);
    // The offset bytes in front and the 32 behind are guards: a store that is rounded out to an
    // aligned block overwrites some of the 0xAB and fails the checks below.
    std::vector<uint8_t> destination(c.offset + c.bytes + 32, 0xAB);
    CopyBytes(destination.data() + c.offset, source.data(), c.bytes);
    EXPECT_EQ(std::vector<uint8_t>(destination.begin(), destination.begin() + c.offset),
              std::vector<uint8_t>(c.offset, 0xAB));
    EXPECT_TRUE(std::equal(source.begin(), source.end(), destination.begin() + c.offset));
    EXPECT_EQ(std::vector<uint8_t>(destination.end() - 32, destination.end()),
              std::vector<uint8_t>(32, 0xAB));
  }
}

// Var x -> Output(x): the caller's NHWC input comes back as it went in.
ir::InternalGraph Identity(ir::DataType type) {
  // The Output lists the very tensor that the Var defines, so outputs.at("x") serves as both input
  // and output array. Var stays at index 0, which lets callers insert a node at begin() + 1 and
  // read x from operators[0].
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 3, 2, 2}, type);
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::OutputNode{{x}});
  return g;
}

TEST(Interpreter, MovesInputsAndOutputsThroughItsArrays) {
  auto interpreter =
      CreateInterpreter(Identity(ir::DataType::Float32), "f", ExecutionTarget::Interpreter,
                        CompatibilityMode::NONE);
  std::vector<float> in(12), out(12, 0.0f);
  std::iota(in.begin(), in.end(), 0.5f);
  interpreter->Run({in.data(), out.data()});
  EXPECT_EQ(out, in);
  // The array holds the input in NCHW order: channel 0 is NHWC 0, 3, 6, 9.
  const auto* array = static_cast<const float*>(interpreter->outputs.at("x"));
  EXPECT_EQ(std::vector<float>(array, array + 4), (std::vector<float>{0.5f, 3.5f, 6.5f, 9.5f}));
}

TEST(Interpreter, QuantisedInputAndOutputAreExchangedAsFloat) {
  ir::InternalGraph g = Identity(ir::DataType::UInt8);
  g.qparams["x"] = {{0.5f, 128}};
  auto interpreter =
      CreateInterpreter(g, "f", ExecutionTarget::InterpreterHw, CompatibilityMode::NONE);
  std::vector<float> in(12, 1.25f), out(12, 0.0f);
  interpreter->Run({in.data(), out.data()});
  // 1.25 / 0.5 + 128 = 130.5, which rounds to 131, and (131 - 128) * 0.5 gives back 1.5. The input
  // is chosen between two steps so that a plain copy of the floats cannot pass.
  EXPECT_EQ(static_cast<const uint8_t*>(interpreter->outputs.at("x"))[0], 131);
  EXPECT_EQ(out, std::vector<float>(12, 1.5f));
}

// Int8 ends use the same rule both ways: q = round(x / s + z), x = (q - z) * s.
TEST(Interpreter, SignedQuantisedOutputIsDequantisedLikeItsInput) {
  ir::InternalGraph g = Identity(ir::DataType::Int8);
  g.qparams["x"] = {{0.5f, -2}};
  auto interpreter =
      CreateInterpreter(g, "f", ExecutionTarget::InterpreterHw, CompatibilityMode::NONE);
  std::vector<float> in(12, -3.0f), out(12, 0.0f);
  in[1] = 1.25f;  // 2.5 - 2 = 0.5 rounds away from zero to 1
  interpreter->Run({in.data(), out.data()});
  // -3.0 / 0.5 - 2 = -8. Element 0 is channel 0 of the first pixel in both layouts, so the changed
  // in[1], which is channel 1, does not touch it.
  EXPECT_EQ(static_cast<const int8_t*>(interpreter->outputs.at("x"))[0], -8);
  std::vector<float> want(12, -3.0f);
  // (1 + 2) * 0.5 = 1.5. Rounding the tie to even would store 0 and return 1.0 instead.
  want[1] = 1.5f;
  EXPECT_EQ(out, want);
}

TEST(Interpreter, RefusesABufferCountThatIsNotOnePerInputAndOutput) {
  auto interpreter =
      CreateInterpreter(Identity(ir::DataType::Float32), "f", ExecutionTarget::Interpreter,
                        CompatibilityMode::NONE);
  std::vector<float> a(12), b(12), c(12);
  // The graph has one input and one output and so needs exactly two buffers; one too few and one
  // too many are both refused.
  for (const auto& buffers : {std::vector<void*>{a.data()},
                              std::vector<void*>{a.data(), b.data(), c.data()}}) {
    EXPECT_THROW(interpreter->Run(buffers), std::invalid_argument);
  }
  EXPECT_EQ(b, std::vector<float>(12, 0.0f));
}

TEST(Interpreter, RefusesGraphsItsMoversCannotServe) {
  struct Case {
    const char* what;
    ir::Tensor var;
    bool quantised;
  };
  const Case kCases[] = {
      {"quantised four-byte input", MakeTensor("x", {1, 3, 2, 2}, ir::DataType::Int32), true},
      {"input of rank 2", MakeTensor("x", {4, 3}), false},
      {"input with a fifth dim of 0", MakeTensor("x", {1, 3, 2, 2, 0}), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ir::InternalGraph g;
    g.operators.emplace_back(ir::Var{c.var});
    // The Output lists no tensor, which leaves the Var as the one tensor the constructor can
    // object to.
    g.operators.emplace_back(ir::OutputNode{{}});
    if (c.quantised) g.qparams["x"] = {{0.5f, 0}};
    // The constructor itself has to throw; binding is never reached.
    EXPECT_THROW(F32Interpreter(g, "f"), std::invalid_argument);
  }
}

TEST(Interpreter, RefusesShapesWhoseSizeIsNotTheProductOfTheirDims) {
  ir::InternalGraph g = Identity(ir::DataType::Float32);
  // The dims multiply to 1, but the shape declares 3 and three values are supplied. The value
  // count agrees with the declared size, so the dims have to be multiplied out to find the
  // mismatch.
  g.operators.emplace_back(ir::FloatVecConstant{
      {1, 2, 3}, ir::Tensor{ir::DataType::Float32, {{1, 1, 1, 1}, 4, 3}, "c"}});
  EXPECT_THROW(F32Interpreter(g, "f"), std::invalid_argument);
}

TEST(Interpreter, ConstantsAreCopiedOnEveryRunAndViewed) {
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 1, 1, 2});
  const ir::Tensor c = MakeTensor("c", {1, 1, 1, 2});
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::FloatVecConstant{{2.0f, -3.0f}, c});
  g.operators.emplace_back(ir::OutputNode{{c}});
  auto interpreter =
      CreateInterpreter(g, "f", ExecutionTarget::Interpreter, CompatibilityMode::NONE);
  std::vector<float> in(2), out(2);
  for (int run = 0; run < 2; ++run) {
    // Clearing the buffer keeps the first run's result from passing as the second's.
    out.assign(2, 0.0f);
    interpreter->Run({in.data(), out.data()});
    EXPECT_EQ(out, (std::vector<float>{2.0f, -3.0f}));
    // Spoils the interpreter's own array after the caller's copy was checked. The second run gives
    // 2 again only if it copies the constant anew instead of relying on what binding or the first
    // run left there.
    static_cast<float*>(interpreter->outputs.at("c"))[0] = 9.0f;
  }
  // A graph input, the Output node and an unknown id have no view; the call reports that with an
  // empty optional and does not throw.
  EXPECT_FALSE(interpreter->GetInterpreterBuffer("x").has_value());
  EXPECT_FALSE(interpreter->GetInterpreterBuffer("GraphOutputs").has_value());
  EXPECT_FALSE(interpreter->GetInterpreterBuffer("nothing").has_value());
  const auto view = interpreter->GetInterpreterBuffer("c");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->shape, (std::vector<int32_t>{1, 1, 1, 2}));
  EXPECT_EQ(view->size, 2u);
  EXPECT_EQ(view->dtype, ir::DataType::Float32);
  // The view points at the interpreter's array and is no copy, so a later run or a write through
  // outputs shows through it.
  EXPECT_EQ(view->data, interpreter->outputs.at("c"));
}

TEST(Interpreter, ConstantWithFewerValuesThanItsShapeIsRefusedAtBinding) {
  ir::InternalGraph g;
  const ir::Tensor c = MakeTensor("c", {1, 2, 1, 1}, ir::DataType::Int32);
  g.operators.emplace_back(ir::Int32VecConstant{{1}, c});
  g.operators.emplace_back(ir::OutputNode{{c}});
  // Two elements are declared and one value is given. The constructor accepts this, as the shape
  // itself is consistent, and the interpreter is built directly so that the later binding step can
  // be tested alone.
  F32Interpreter interpreter(g, "f");
  EXPECT_THROW(interpreter.BindOperators<F32Interpreter::F32InterpreterOpBinder>(),
               std::invalid_argument);
}

TEST(QtzInterpreter, RunOnOperatorEvaluatesOneNodeEachCall) {
  QtzInterpreter interpreter;
  const ir::InternalOperator node{
      ir::Int8VecConstant{{-1, 7}, MakeTensor("c", {2}, ir::DataType::Int8)}};
  void* first = interpreter.RunOnOperator(node);
  // Writing over the result shows that the second call evaluates the node again: it returns the
  // same array, but with -1 restored in place of the 0.
  static_cast<int8_t*>(first)[0] = 0;
  void* second = interpreter.RunOnOperator(node);
  EXPECT_EQ(first, second);
  EXPECT_EQ(static_cast<int8_t*>(second)[0], -1);
  EXPECT_EQ(static_cast<int8_t*>(second)[1], 7);
}

class InterpreterDeathTest : public ::testing::Test {
 protected:
  // In this style the child process starts the test binary afresh, so code that runs at load time
  // sees the environment set by the test.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(InterpreterRefusals, BindersRefuseWhatTheirInterpreterDoesNotRun) {
  ir::InternalGraph g = Identity(ir::DataType::Float32);
  const ir::Tensor s = MakeTensor("s", {1});
  const ir::Tensor z = MakeTensor("z", {1}, ir::DataType::Int32);
  // The node goes between Var and Output because the binder visits a graph whose operands come
  // before their users. Its own operands s and z have no producer, yet the error must name the
  // unsupported operation and not a missing input.
  g.operators.insert(g.operators.begin() + 1,
                     ir::InternalOperator{ir::Quantize{g.operators[0].get<ir::Var>()->output, s, z,
                                                       0, MakeTensor("q", {1, 3, 2, 2}, ir::DataType::UInt8)}});
  EXPECT_THAT(RefusalOf<std::invalid_argument>([&] {
                CreateInterpreter(g, "f", ExecutionTarget::Interpreter, CompatibilityMode::NONE);
              }),
              HasSubstr("Could not find binding for IR operation Quant on float32 "
                        "interpreter (node q)"));
  ir::InternalGraph m = Identity(ir::DataType::Float32);
  m.operators.insert(m.operators.begin() + 1,
                     ir::InternalOperator{ir::Mean{m.operators[0].get<ir::Var>()->output, {}, {}, {}, {},
                                                   MakeTensor("m", {1, 3, 1, 1})}});
  EXPECT_THAT(RefusalOf<std::invalid_argument>([&] {
                // The target alone does not decide which operators run: under InterpreterHw the
                // compatibility mode picks the binder, and the message names that mode.
                CreateInterpreter(m, "f", ExecutionTarget::InterpreterHw, CompatibilityMode::OLVET1);
              }),
              HasSubstr("Could not find binding for IR operation Mean on OLVET1 "
                        "quantized interpreter"));
}

TEST(InterpreterRefusals, UnknownCompatibilityModeRefusesCreation) {
  EXPECT_EQ(RefusalOf<std::invalid_argument>([] {
              CreateInterpreter(Identity(ir::DataType::Float32), "f", ExecutionTarget::InterpreterHw,
                                static_cast<CompatibilityMode>(2));
            }),
            "Unhandled interpreter compatibility mode 2");
}

TEST(InterpreterRefusals, EmptyGraphAndMissingInputs) {
  EXPECT_EQ(RefusalOf<std::invalid_argument>([] { F32Interpreter(ir::InternalGraph{}, "f"); }),
            "Check failed: graph.operators.size() > 0");
  ir::InternalGraph g;
  // No node produces ghost. The constructor does not look operands up, so it succeeds, and the
  // error appears when binding searches the buffers.
  g.operators.emplace_back(
      ir::ReLU{MakeTensor("ghost", {1, 1, 1, 1}), MakeTensor("r", {1, 1, 1, 1})});
  g.operators.emplace_back(ir::OutputNode{{MakeTensor("r", {1, 1, 1, 1})}});
  QtzInterpreter interpreter(g, "f");
  EXPECT_EQ(RefusalOf<std::invalid_argument>(
                [&] { interpreter.BindOperators<QtzInterpreter::QtzInterpreterOpBinder>(); }),
            "Check failed: in != buffers.end() Could not find input ghost in buffers");
}

TEST(InterpreterRefusals, SingleNodeRunsRefuseInputsOutputsAndBoundGraphs) {
  QtzInterpreter empty;
  EXPECT_THAT(::ruvo::testing::InternalErrorOf([&] {
                empty.RunOnOperator(ir::InternalOperator{ir::Var{MakeTensor("x", {1, 1, 1, 1})}});
              }),
              ::testing::HasSubstr(
                  "Individual operator run should not be called with Var or OutputNode nodes"));
  // Growing a bound graph would move the records its operators refer to.
  auto bound = CreateInterpreter(Identity(ir::DataType::UInt8), "f", ExecutionTarget::InterpreterHw,
                                 CompatibilityMode::NONE);
  const ir::InternalOperator constant{
      ir::Int8VecConstant{{1}, MakeTensor("c", {1}, ir::DataType::Int8)}};
  // These misuses raise internal errors, unlike the invalid_argument of a bad graph. The cast
  // relies on InterpreterHw with NONE creating a QtzInterpreter.
  EXPECT_THAT(::ruvo::testing::InternalErrorOf(
                  [&] { static_cast<QtzInterpreter&>(*bound).RunOnOperator(constant); }),
              ::testing::HasSubstr("without a bound graph"));
}

}  // namespace
}  // namespace ruvo::execute::interpreter

namespace ruvo::execute::interpreter {
namespace {

void RunVarConstantOutput() {
  ir::InternalGraph g = Identity(ir::DataType::Float32);
  g.operators.insert(g.operators.begin() + 1,
                     ir::InternalOperator{ir::FloatVecConstant{{1.0f}, MakeTensor("c", {1})}});
  {
    // std::exit does not destroy local objects, so the inner scope ends the interpreter's life
    // first and its destructor runs before the process leaves.
    auto interpreter = CreateInterpreter(g, "f", ExecutionTarget::Interpreter, CompatibilityMode::NONE);
    std::vector<float> in(12), out(12);
    interpreter->Run({in.data(), out.data()});
  }
  std::exit(0);
}

// The flag is read when the library loads, so the table is checked in a
// fresh process: the threadsafe death-test style re-runs this binary.
TEST_F(InterpreterDeathTest, ProfilingTablePrintsOneRowPerNodeKind) {
  // The child re-runs this body, so the variable is set here whatever it was.
  const char* previous = std::getenv("RUVO_PROFILING");
  // The value is copied at once, since the pointer from getenv may no longer be valid after
  // setenv. An empty optional records that the variable was not set, which is different from being
  // set to nothing.
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("RUVO_PROFILING", "", 1);
  // The pattern is matched against what the child writes to stderr. Times vary, so they match as
  // digits, and the percentage also admits nan and -nan for a total of zero. Counts are fixed: one
  // Var, one constant and one Output add up to 3.
  EXPECT_EXIT(RunVarConstantOutput(), ::testing::ExitedWithCode(0),
      "\\+-------------------\\+------------\\+-----------------\\+------------------------\\+------------\\+\n"
      ".*\\| Node Type         \\| Node Count \\| Total time \\(us\\) \\| Avg time per node \\(us\\) \\| % of total \\|\n"
      ".*\\|               Var \\|          1 \\| +[0-9]+ \\| +[0-9]+ \\| +[0-9.na-]+ % \\|\n"
      ".*\\|          f32Const \\|          1 \\|.*\n"
      ".*\\|            Output \\|          1 \\|.*\n"
      ".*\\|             TOTAL \\|          3 \\| +[0-9]+ \\| +[0-9]+ \\|   100.00 % \\|\n");
  // The parent's environment is put back so that later tests in this process see what they would
  // have seen without this one.
  if (saved) {
    setenv("RUVO_PROFILING", saved->c_str(), 1);
  } else {
    unsetenv("RUVO_PROFILING");
  }
}

}  // namespace
}  // namespace ruvo::execute::interpreter

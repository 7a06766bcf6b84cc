/*
 * Runs float graphs end to end and compares them with an independent calculation and with
 * themselves under other thread counts. SmallNet holds the graph along with the weights and biases
 * it was built from, so that its Reference method can compute the same result in plain loops. The
 * thread test changes the process-wide OpenMP limit and restores it at the end. The last test
 * looks at the list of nodes an interpreter reports and runs nothing.
 */
#include <omp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "interpreter/op_binders.h"
#include "support/interpreter_graphs.h"

namespace ruvo::execute::interpreter {
namespace {

using compile::ExecutionTarget;
using test::MakeTensor;

std::vector<float> Values(size_t n, uint32_t seed) { return test::SteppedValues(n, seed, 2048, 1.0f / 1024); }

// Var (1, 3, 8, 8) -> Conv2d 3->4 3x3 pad 1 -> BiasAdd -> ReLU -> MaxPool2d 2x2/2
// -> AvgPooling2d -> Output (1, 4, 1, 1).
struct SmallNet {
  // Laid out as output channel, input channel, row, column, which is the order Reference indexes.
  // These members are initialised before the constructor body puts them into the graph.
  std::vector<float> weights = Values(4 * 3 * 3 * 3, 7);
  std::vector<float> bias{0.25f, -0.5f, 1.0f, -2.0f};
  ir::InternalGraph graph;

  SmallNet() {
    const ir::Tensor x = MakeTensor("x", {1, 3, 8, 8});
    const ir::Tensor w = MakeTensor("w", {4, 3, 3, 3});
    const ir::Tensor b = MakeTensor("b", {4});
    const ir::Tensor conv = MakeTensor("conv", {1, 4, 8, 8});
    const ir::Tensor biased = MakeTensor("biased", {1, 4, 8, 8});
    const ir::Tensor relu = MakeTensor("relu", {1, 4, 8, 8});
    const ir::Tensor pool = MakeTensor("pool", {1, 4, 4, 4});
    const ir::Tensor avg = MakeTensor("avg", {1, 4, 1, 1});
    graph.operators.emplace_back(ir::Var{x});
    graph.operators.emplace_back(ir::FloatVecConstant{weights, w});
    graph.operators.emplace_back(ir::FloatVecConstant{bias, b});
    // A 3x3 kernel with pad 1 keeps the size at 8 + 2 - 2 = 8. Both constants are already in the
    // list, as operands must come before the node that uses them.
    graph.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 4, x, w, conv});
    graph.operators.emplace_back(ir::BiasAdd{conv, b, biased});
    graph.operators.emplace_back(ir::ReLU{biased, relu});
    graph.operators.emplace_back(ir::MaxPool2d{relu, 2, 2, {2, 2}, {}, pool});
    graph.operators.emplace_back(ir::AvgPooling2d{pool, avg});
    graph.operators.emplace_back(ir::OutputNode{{avg}});
  }

  // The same network as plain loops over the NHWC input.
  std::vector<float> Reference(const std::vector<float>& nhwc) const {
    std::vector<float> out(4);
    for (int c = 0; c < 4; ++c) {
      double pooled_sum = 0;
      for (int py = 0; py < 4; ++py)
        for (int px = 0; px < 4; ++px) {
          // Starting below every number lets the first pixel of the window set the maximum.
          double best = -INFINITY;
          for (int y = 2 * py; y < 2 * py + 2; ++y)
            for (int x = 2 * px; x < 2 * px + 2; ++x) {
              double s = bias[c];
              for (int i = 0; i < 3; ++i)
                for (int ky = 0; ky < 3; ++ky)
                  for (int kx = 0; kx < 3; ++kx) {
                    const int iy = y + ky - 1, ix = x + kx - 1;
                    // Padding counts as zero, so positions outside the image add nothing. At the
                    // corner pixel (0, 0), four of the nine kernel positions remain.
                    if (iy < 0 || iy >= 8 || ix < 0 || ix >= 8) continue;
                    // The input is indexed as NHWC and the weights with channels first. Summing in
                    // double keeps the reference's own rounding far below the tolerance of the
                    // comparison.
                    s += double(nhwc[(iy * 8 + ix) * 3 + i]) * weights[((c * 3 + i) * 3 + ky) * 3 + kx];
                  }
              // The inner maximum is the ReLU and the outer one the pooling, so no intermediate
              // image is stored.
              best = std::max(best, std::max(s, 0.0));
            }
          pooled_sum += best;
        }
      // Average pooling covers the whole 4x4 map, hence the division by 16.
      out[c] = static_cast<float>(pooled_sum / 16);
    }
    return out;
  }
};

TEST(FloatNetwork, EqualsPlainLoopsEndToEnd) {
  const SmallNet net;
  auto interpreter =
      CreateInterpreter(net.graph, "net", ExecutionTarget::Interpreter, CompatibilityMode::NONE);
  // One interpreter serves both inputs, so anything left over from the first run would spoil the
  // second result.
  for (uint32_t seed : {1u, 2u}) {
    std::vector<float> in = Values(8 * 8 * 3, seed), out(4);
    interpreter->Run({in.data(), out.data()});
    const auto want = net.Reference(in);
    // The tolerance is relative for results above 1 and absolute below: 1e-5 for a result of 0.3,
    // 2e-4 for one of 20.
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(out[c], want[c], 1e-5 * std::max(1.0f, std::fabs(want[c])));
  }
}

TEST(FloatNetwork, ResultsDoNotDependOnTheThreadCount) {
  const SmallNet net;
  // A wider convolution too, where oneDNN splits the work.
  ir::InternalGraph wide;
  const ir::Tensor x = MakeTensor("x", {1, 16, 32, 32});
  const ir::Tensor w = MakeTensor("w", {32, 16, 3, 3});
  const ir::Tensor y = MakeTensor("y", {1, 32, 32, 32});
  wide.operators.emplace_back(ir::Var{x});
  wide.operators.emplace_back(ir::FloatVecConstant{Values(32 * 16 * 9, 3), w});
  wide.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 32, x, w, y});
  wide.operators.emplace_back(ir::OutputNode{{y}});
  const int saved = omp_get_max_threads();
  // net is const and wide is not, so their addresses differ in type; the cast gives the braced
  // list the single type it needs.
  for (const ir::InternalGraph* graph : {&net.graph, static_cast<const ir::InternalGraph*>(&wide)}) {
    const auto& in_shape = graph->operators[0].get<ir::Var>()->output.shape;
    const auto& out_shape = graph->operators.back().get<ir::OutputNode>()->outputs[0].shape;
    const std::vector<float> in = Values(static_cast<size_t>(in_shape.size), 5);
    std::vector<std::vector<float>> results;
    for (int threads : {1, 8}) {
      // The limit is set before the interpreter is created, so that creation and both runs see the
      // same count.
      omp_set_num_threads(threads);
      auto interpreter =
          CreateInterpreter(*graph, "g", ExecutionTarget::Interpreter, CompatibilityMode::NONE);
      std::vector<float> input = in, out(static_cast<size_t>(out_shape.size));
      interpreter->Run({input.data(), out.data()});
      // The repeat overwrites out, so the result kept is that of a second run on the same arrays.
      interpreter->Run({input.data(), out.data()});
      results.push_back(out);
    }
    // The bytes are compared, which is stricter than comparing floats: 0.0 and -0.0 count as
    // different. Threads may therefore not change the order of a sum.
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0);
    // An interpreter made under one limit and run under others.
    omp_set_num_threads(1);
    auto shared = CreateInterpreter(*graph, "g", ExecutionTarget::Interpreter, CompatibilityMode::NONE);
    // The count goes above the one used at creation, back to it and up again, so state sized or
    // cached for one count is reused under another. The expected bytes come from the
    // single-threaded interpreter.
    for (int threads : {8, 1, 8}) {
      omp_set_num_threads(threads);
      std::vector<float> input = in, out(static_cast<size_t>(out_shape.size));
      shared->Run({input.data(), out.data()});
      EXPECT_EQ(std::memcmp(results[0].data(), out.data(), out.size() * sizeof(float)), 0) << threads;
    }
  }
  // The limit outlives the test, so later tests in the process would otherwise run on 8 threads.
  omp_set_num_threads(saved);
}

TEST(Interpreter, NodeListSkipsInputsOutputsAndObserversInIdOrder) {
  ir::InternalGraph g;
  const ir::Tensor x = MakeTensor("x", {1, 1, 2, 2});
  // The constant has id b and the convolution id a, so the graph's order is the reverse of the id
  // order expected below.
  const ir::Tensor w = MakeTensor("b", {1, 1, 1, 1});
  const ir::Tensor y = MakeTensor("a", {1, 1, 2, 2});
  ir::HistogramObserver h;
  h.input = y;
  h.output = MakeTensor("a_observed", {1, 1, 2, 2});
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::FloatVecConstant{{1.0f}, w});
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {}, {1, 1}, 1, 1, x, w, y});
  // The observer reads the convolution's result and feeds the Output. Its own id must not appear
  // in the list even though the node produces a tensor.
  g.operators.emplace_back(h);
  g.operators.emplace_back(ir::OutputNode{{h.output}});
  F32Interpreter interpreter(g, "f");
  const auto nodes = interpreter.GetInterpreterNodeList();
  // A fatal check, because the lines below index both entries.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, "a");
  EXPECT_EQ(nodes[0].op_type, "Conv2d");
  EXPECT_EQ(nodes[1].id, "b");
  EXPECT_EQ(nodes[1].op_type, "f32Const");
}

}  // namespace
}  // namespace ruvo::execute::interpreter

// Float 3x3 convolution 64 -> 64 on 1x64x56x56: the interpreter (whole run,
// and the bound operator alone) against the same convolution set up directly
// on oneDNN, in one process. Prints median times and their ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include <dnnl.hpp>

#include "interpreter/float_ops.h"
#include "interpreter/interpreter.h"
#include "virtual/relations.h"

namespace {

using namespace ruvo;

ir::Tensor Make(const std::string& id, std::vector<int32_t> dims) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{ir::DataType::Float32, ir::Shape{std::move(dims), rank, size}, id};
}

double MedianMicroseconds(const std::function<void()>& f, int repeats) {
  for (int i = 0; i < 3; ++i) f();  // warm up caches and oneDNN's kernels
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + repeats / 2, times.end());
  return times[repeats / 2];
}

std::vector<float> Values(size_t n) {
  std::vector<float> v(n);
  uint32_t s = 1;
  for (auto& e : v) {
    s = s * 1664525u + 1013904223u;
    e = static_cast<float>(static_cast<int32_t>(s >> 20) - 2048) / 4096.0f;
  }
  return v;
}

}  // namespace

int main() {
  constexpr int32_t kC = 64, kH = 56, kW = 56, kRepeats = 50;
  const ir::Tensor x = Make("x", {1, kC, kH, kW});
  const ir::Tensor w = Make("w", {kC, kC, 3, 3});
  const ir::Tensor y = Make("y", {1, kC, kH, kW});
  const std::vector<float> weights = Values(static_cast<size_t>(w.shape.size));
  const ir::Conv2d conv{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, kC, x, w, y};

  ir::InternalGraph graph;
  graph.operators.emplace_back(ir::Var{x});
  graph.operators.emplace_back(ir::FloatVecConstant{weights, w});
  graph.operators.emplace_back(conv);
  graph.operators.emplace_back(ir::OutputNode{{y}});
  auto interpreter = execute::interpreter::CreateInterpreter(
      graph, "bench", compile::ExecutionTarget::Interpreter, execute::interpreter::CompatibilityMode::NONE);
  std::vector<float> in = Values(static_cast<size_t>(x.shape.size)), out(static_cast<size_t>(y.shape.size));
  const double run_us = MedianMicroseconds([&] { interpreter->Run({in.data(), out.data()}); }, kRepeats);

  // The bound operator alone, over arrays of its own.
  std::vector<float> src = in, kernel = weights, dst(out.size());
  execute::interpreter::BufferMap buffers{{"x", src.data()}, {"w", kernel.data()}, {"y", dst.data()}};
  const compile::Relations rel(graph);
  execute::interpreter::Conv2dImpl op(conv, rel, buffers);
  const double op_us = MedianMicroseconds([&] { op.Evaluate(); }, kRepeats);

  // Directly on oneDNN: weights reordered once, source and result each call.
  using dnnl::memory;
  const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  dnnl::stream stream(engine);
  const memory::dims src_dims{1, kC, kH, kW}, w_dims{kC, kC, 3, 3}, bias_dims{kC};
  const auto f32 = memory::data_type::f32;
  const dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
      memory::desc(src_dims, f32, memory::format_tag::any), memory::desc(w_dims, f32, memory::format_tag::any),
      memory::desc(bias_dims, f32, memory::format_tag::a), memory::desc(src_dims, f32, memory::format_tag::any),
      {1, 1}, {0, 0}, {1, 1}, {1, 1});
  const dnnl::convolution_forward::primitive_desc pd(desc, engine);
  const dnnl::convolution_forward primitive(pd);
  memory user_src({src_dims, f32, memory::format_tag::nchw}, engine, src.data());
  memory user_dst({src_dims, f32, memory::format_tag::nchw}, engine, dst.data());
  memory user_w({w_dims, f32, memory::format_tag::oihw}, engine, kernel.data());
  std::vector<float> zero_bias(kC);
  memory bias({bias_dims, f32, memory::format_tag::a}, engine, zero_bias.data());
  memory conv_src(pd.src_desc(), engine), conv_w(pd.weights_desc(), engine), conv_dst(pd.dst_desc(), engine);
  dnnl::reorder(user_w, conv_w).execute(stream, user_w, conv_w);
  const dnnl::reorder to_src(user_src, conv_src), from_dst(conv_dst, user_dst);
  const double direct_us = MedianMicroseconds(
      [&] {
        to_src.execute(stream, user_src, conv_src);
        primitive.execute(stream, {{DNNL_ARG_SRC, conv_src}, {DNNL_ARG_WEIGHTS, conv_w},
                                   {DNNL_ARG_BIAS, bias}, {DNNL_ARG_DST, conv_dst}});
        from_dst.execute(stream, conv_dst, user_dst);
        stream.wait();
      },
      kRepeats);

  std::printf("float conv 3x3 64->64 on 1x64x56x56 (median of %d)\n", kRepeats);
  std::printf("  direct oneDNN           %9.1f us\n", direct_us);
  std::printf("  bound operator          %9.1f us  ratio %.2f\n", op_us, op_us / direct_us);
  std::printf("  interpreter run         %9.1f us  ratio %.2f (includes the NHWC input and output moves)\n",
              run_us, run_us / direct_us);
  return 0;
}

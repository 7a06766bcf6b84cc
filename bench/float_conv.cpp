// Float convolutions through the interpreter's Execute against the same
// convolution called directly in oneDNN on the same NHWC buffers, with the
// layouts oneDNN prefers for source, weights and result. Both sides set up
// everything (artefact, executor, primitives, reordered weights) before the
// timed region; repetitions alternate between the two sides so that a load
// change hits both. Prints min and median per side and their ratios.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <dnnl.hpp>

#include "hv_execute.h"
#include "interleaved_rows.h"
#include "runtime/interpreter_executor.h"

namespace {

using namespace ruvo;
using dnnl::memory;

// Maps and kernels are square and the pad is the same on all four sides; groups must divide both
// channel counts.
struct Shape {
  const char* name;
  int32_t in_channels, out_channels, side, kernel, stride, pad, groups;
};

constexpr Shape kShapes[] = {
    {"3x3 64->64 at 56", 64, 64, 56, 3, 1, 1, 1},
    {"7x7 s2 3->64 at 224", 3, 64, 224, 7, 2, 3, 1},
    {"1x1 256->256 at 14", 256, 256, 14, 1, 1, 0, 1},
    {"dw 3x3 128 at 28", 128, 128, 28, 3, 1, 1, 128},
};

ir::Tensor Make(const std::string& id, std::vector<int32_t> dims) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{ir::DataType::Float32, ir::Shape{std::move(dims), rank, size}, id};
}

// The top 12 bits of a wrapping generator, less 2048 and over 4096, give values from -0.5 to just
// under 0.5. The same seed always yields the same values.
std::vector<float> Values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& e : v) {
    s = s * 1664525u + 1013904223u;
    e = static_cast<float>(static_cast<int32_t>(s >> 20) - 2048) / 4096.0f;
  }
  return v;
}

double Microseconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The division rounds down: 7x7 with stride 2 at 224 gives (224 + 6 - 7) / 2 + 1 = 112.
int32_t OutSide(const Shape& s) { return (s.side + 2 * s.pad - s.kernel) / s.stride + 1; }

// The interpreter's executor of x -> Conv2d(constant weights) -> output.
std::unique_ptr<execute::Executor> Interpreter(const Shape& s, int32_t batch,
                                               const std::vector<float>& weights) {
  const int32_t out = OutSide(s);
  const ir::Tensor x = Make("x", {batch, s.in_channels, s.side, s.side});
  // A filter sees only the input channels of its own group, so the depthwise shape has weights of
  // 128 x 1 x 3 x 3.
  const ir::Tensor w = Make("w", {s.out_channels, s.in_channels / s.groups, s.kernel, s.kernel});
  const ir::Tensor y = Make("y", {batch, s.out_channels, out, out});
  const ir::Conv2d conv{{1, 1}, {s.pad, s.pad, s.pad, s.pad}, {s.stride, s.stride}, s.groups,
                        s.out_channels, x, w, y};
  ir::InternalModule mod;
  auto& g = mod.AddFunction("conv");
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::FloatVecConstant{weights, w});
  g.operators.emplace_back(conv);
  g.operators.emplace_back(ir::OutputNode{{y}});
  return std::make_unique<execute::InterpreterExecutor>(
      compile::ExecutionTarget::Interpreter, std::move(mod), execute::interpreter::CompatibilityMode::NONE);
}

// The same convolution in oneDNN on NHWC buffers; weights reordered once.
class Direct {
 public:
  // Does all the one-time work: lets oneDNN choose its layouts, converts the weights, and prepares
  // a conversion for source and result only where the chosen layout is not NHWC. Run then has just
  // the per-call steps left.
  Direct(const Shape& s, int32_t batch, const std::vector<float>& weights)
      : engine_(dnnl::engine::kind::cpu, 0), stream_(engine_), bias_values_(s.out_channels) {
    const auto f32 = memory::data_type::f32;
    const int32_t out = OutSide(s);
    // oneDNN lists dimensions as batch, channels, height, width whatever the layout in memory; the
    // nhwc tag on the user buffers sets the actual order.
    const memory::dims src{batch, s.in_channels, s.side, s.side}, dst{batch, s.out_channels, out, out};
    memory::dims w{s.out_channels, s.in_channels / s.groups, s.kernel, s.kernel};
    auto w_tag = memory::format_tag::oihw;
    // Grouped weights need a fifth dimension in front, {128, 1, 1, 3, 3} for the depthwise shape.
    // The values keep their order, so the same vector serves both forms.
    if (s.groups > 1) {
      w = {s.groups, s.out_channels / s.groups, s.in_channels / s.groups, s.kernel, s.kernel};
      w_tag = memory::format_tag::goihw;
    }
    const memory::dims bias{s.out_channels};
    // The tag any leaves the layout of source, weights and result to the library; what it picked
    // is read back from pd_ below.
    const dnnl::convolution_forward::desc desc(
        dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
        memory::desc(src, f32, memory::format_tag::any), memory::desc(w, f32, memory::format_tag::any),
        memory::desc(bias, f32, memory::format_tag::a), memory::desc(dst, f32, memory::format_tag::any),
        {s.stride, s.stride}, {s.pad, s.pad}, {s.pad, s.pad});
    pd_ = dnnl::convolution_forward::primitive_desc(desc, engine_);
    primitive_ = dnnl::convolution_forward(pd_);
    // No buffer is attached yet, so Run must set both handles before anything executes on these
    // two.
    user_src_ = memory({src, f32, memory::format_tag::nhwc}, engine_, DNNL_MEMORY_NONE);
    user_dst_ = memory({dst, f32, memory::format_tag::nhwc}, engine_, DNNL_MEMORY_NONE);
    // Points into bias_values_, which must not be resized. The values are all zero, so the result
    // matches the interpreter's convolution, which is built without a bias.
    bias_ = memory({bias, f32, memory::format_tag::a}, engine_, bias_values_.data());
    // The cast only satisfies the interface, as the reorder just reads from this memory. The wait
    // below finishes the copy while the caller's vector is certain to exist.
    memory user_w({w, f32, w_tag}, engine_, const_cast<float*>(weights.data()));
    weights_ = memory(pd_.weights_desc(), engine_);
    dnnl::reorder(user_w, weights_).execute(stream_, user_w, weights_);
    stream_.wait();
    // When the layouts agree src_ stays empty, and an empty memory object tests false; Run uses
    // that to skip the conversion. The same holds for dst_.
    if (pd_.src_desc() != user_src_.get_desc()) {
      src_ = memory(pd_.src_desc(), engine_);
      to_src_ = dnnl::reorder(user_src_, src_);
    }
    if (pd_.dst_desc() != user_dst_.get_desc()) {
      dst_ = memory(pd_.dst_desc(), engine_);
      from_dst_ = dnnl::reorder(dst_, user_dst_);
    }
    layouts_ = std::string(src_ ? "src reordered" : "src as is") + ", " + (dst_ ? "dst reordered" : "dst as is");
  }

  // Converts the source if needed, convolves, then converts the result back. The wait at the end
  // makes sure that a timed call covers the finished work and that out is complete on return.
  void Run(float* in, float* out) {
    user_src_.set_data_handle(in);
    user_dst_.set_data_handle(out);
    if (src_) to_src_.execute(stream_, user_src_, src_);
    // Both choices are members, so the reference binds to one of them and no temporary is made.
    const memory& dst = dst_ ? dst_ : user_dst_;
    primitive_.execute(stream_, {{DNNL_ARG_SRC, src_ ? src_ : user_src_},
                                 {DNNL_ARG_WEIGHTS, weights_},
                                 {DNNL_ARG_BIAS, bias_},
                                 {DNNL_ARG_DST, dst}});
    if (dst_) from_dst_.execute(stream_, dst_, user_dst_);
    stream_.wait();
  }

  const std::string& layouts() const { return layouts_; }

 private:
  // Members are initialised in this order, and stream_ is built from engine_, so the engine has to
  // stay first.
  dnnl::engine engine_;
  dnnl::stream stream_;
  std::vector<float> bias_values_;
  dnnl::convolution_forward::primitive_desc pd_;
  dnnl::convolution_forward primitive_;
  memory user_src_, user_dst_, bias_, weights_, src_, dst_;
  dnnl::reorder to_src_, from_dst_;
  std::string layouts_;
};

}  // namespace

// Arguments: those of ForEachRow.
int main(int argc, char** argv) {
  constexpr int kRepeats = 30;
  PrintHeading("float convolution: interpreter Execute vs oneDNN direct on NHWC buffers", kRepeats, 22,
               "direct min");
  ForEachRow(argc, argv, kShapes, [&](const Shape& s, int32_t batch, int threads) {
    const int32_t out = OutSide(s);
    // The depthwise shape needs 128 * 1 * 3 * 3 = 1152 values. Both sides get this same vector, so
    // their outputs can be compared.
    const std::vector<float> weights = Values(
        static_cast<size_t>(s.out_channels) * (s.in_channels / s.groups) * s.kernel * s.kernel, 7);
    std::vector<float> in = Values(static_cast<size_t>(batch) * s.in_channels * s.side * s.side, 1);
    std::vector<float> interp_out(static_cast<size_t>(batch) * s.out_channels * out * out);
    std::vector<float> direct_out(interp_out.size());
    const auto executor = Interpreter(s, batch, weights);
    Direct direct(s, batch, weights);
    // Holds raw pointers, input first and output second, so neither vector may be resized while
    // the executor is in use.
    std::vector<void*> buffers{in.data(), interp_out.data()};
    const auto interp = [&] { execute::Execute(executor.get(), "conv", buffers); };
    const auto onednn = [&] { direct.Run(in.data(), direct_out.data()); };
    for (int i = 0; i < 3; ++i) {  // warm-up: caches, oneDNN's lazily built kernels
      interp();
      onednn();
    }
    // Compares the outputs that the warm-up calls left behind, before the timed loop, so the check
    // costs no measured time.
    double worst = 0.0;
    for (size_t i = 0; i < interp_out.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::abs(interp_out[i] - direct_out[i])));
    }
    std::vector<double> a, b;
    for (int i = 0; i < kRepeats; ++i) {
      a.push_back(Microseconds(interp));
      b.push_back(Microseconds(onednn));
    }
    const Stats sa = Summary(a), sb = Summary(b);
    // The ratios are interpreter over direct, so 1.25 means that the interpreter took a quarter
    // longer.
    std::printf("%-22s %5d %3d | %9.1f %9.1f | %9.1f %9.1f | %6.2f %6.2f   (%s; max |diff| %.1e)\n",
                s.name, batch, threads, sa.min, sa.median, sb.min, sb.median, sa.min / sb.min,
                sa.median / sb.median, direct.layouts().c_str(), worst);
  });
  return 0;
}

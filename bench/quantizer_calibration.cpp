// Cost of one calibration image against one float inference of the same
// ResNet-like model, at 1 and 4 threads, interleaved; and of the quantizer's
// parameter search.

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/op_binders.h"
#include "quantizer/pass_add_quantizer_observers.h"
#include "quantizer/rvyn_quantize.h"

namespace {

using namespace ruvo;

// The element count is the product of the dims, 1 when there are none. The rank is read before
// dims is moved from, since afterwards its size could no longer be relied on.
ir::Tensor Float(const std::string& id, std::vector<int32_t> dims) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{ir::DataType::Float32, ir::Shape{std::move(dims), rank, size}, id};
}

// Values in [-scale, scale) from the system's generator, without the
// standard library's distributions.
std::vector<float> Values(size_t n, float scale, std::mt19937_64& gen) {
  std::vector<float> v(n);
  // The shift leaves 24 random bits, which a float holds exactly. Dividing by 2^23 gives [0, 2)
  // and subtracting 1 gives [-1, 1): 12582912 becomes 1.5, then 0.5 times scale.
  for (auto& x : v) x = scale * (static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f);
  return v;
}

// A ResNet-18-like float model on 1x3x224x224: 7x7 stem, max pooling, four
// stages of two basic blocks (64, 128, 256, 512 channels; 1x1 projections
// where a stage halves the side), global average pooling.
class ResNetLike {
 public:
  // Builds the whole graph, appending each operator after those that produce its inputs. The fixed
  // seed makes the weights the same in each run, which the digests need to be comparable.
  ResNetLike() : gen_(5489) {
    ir::Tensor x = Float("x", {1, 3, 224, 224});
    g_.operators.emplace_back(ir::Var{x});
    x = Relu(Conv(x, 64, 7, 2, 3));
    // d refers into x, so it must be read before x is assigned the pooled tensor. The stem gives
    // (224 + 6 - 7) / 2 + 1 = 112, and pooling halves that to 56.
    const auto& d = x.shape.shape;
    const ir::Tensor pooled = Float(Id("pool"), {1, 64, d[2] / 2, d[3] / 2});
    g_.operators.emplace_back(ir::MaxPool2d{x, 3, 3, {2, 2}, {1, 1, 1, 1}, pooled});
    x = pooled;
    for (const int32_t channels : {64, 128, 256, 512}) {
      for (int block = 0; block < 2; ++block) {
        // Only the first block of the 128, 256 and 512 stages halves the side: 56, 28, 14, 7. The
        // 64 stage already has the channels and side that pooling left.
        const int32_t stride = block == 0 && channels != 64 ? 2 : 1;
        // With stride 1 the channels also match, so x can be added as it is. Otherwise a 1x1
        // convolution brings both channels and side to those of y.
        const ir::Tensor shortcut = stride == 1 ? x : Conv(x, channels, 1, stride, 0);
        const ir::Tensor y = Conv(Relu(Conv(x, channels, 3, stride, 1)), channels, 3, 1, 1);
        const ir::Tensor sum = Float(Id("add"), y.shape.shape);
        g_.operators.emplace_back(ir::AddOp{y, shortcut, sum});
        x = Relu(sum);
      }
    }
    const ir::Tensor avg = Float(Id("avg"), {1, 512, 1, 1});
    g_.operators.emplace_back(ir::AvgPooling2d{x, avg});
    g_.operators.emplace_back(ir::OutputNode{{avg}});
  }

  // Copies the operators, so the module stays valid after the builder is gone; main calls this on
  // a temporary.
  ir::InternalModule Module() const {
    ir::InternalModule mod;
    mod.AddFunction("model").operators = g_.operators;
    return mod;
  }

 private:
  // One counter serves all kinds of tensor, so no two ids share a number.
  std::string Id(const std::string& kind) { return kind + std::to_string(next_++); }

  // Convolution plus bias.
  ir::Tensor Conv(const ir::Tensor& in, int32_t out_channels, int32_t kernel, int32_t stride,
                  int32_t pad) {
    const auto& d = in.shape.shape;
    // The sides of both branches of a block must agree for the addition. From 56 with stride 2,
    // the 3x3 with pad 1 gives 55 / 2 + 1 = 28, and so does the 1x1 without padding.
    const int32_t side = (d[2] + 2 * pad - kernel) / stride + 1;
    const ir::Tensor w = Float(Id("w"), {out_channels, d[1], kernel, kernel});
    // One over the root of the inputs per output value, so that activations neither blow up nor
    // vanish through the layers. A 3x3 kernel on 64 channels has 576 inputs, which gives 1/24.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d[1] * kernel * kernel));
    g_.operators.emplace_back(ir::FloatVecConstant{Values(w.shape.size, scale, gen_), w});
    ir::Conv2d conv;
    conv.dilations = {1, 1};
    conv.padding = {pad, pad, pad, pad};
    conv.strides = {stride, stride};
    conv.groups = 1;
    conv.outputChannels = out_channels;
    conv.input = in;
    conv.weights = w;
    conv.output = Float(Id("conv"), {1, out_channels, side, side});
    g_.operators.emplace_back(conv);
    const ir::Tensor b = Float(Id("b"), {out_channels});
    g_.operators.emplace_back(ir::FloatVecConstant{Values(out_channels, 0.1f, gen_), b});
    const ir::Tensor biased = Float(Id("biased"), conv.output.shape.shape);
    g_.operators.emplace_back(ir::BiasAdd{conv.output, b, biased});
    return biased;
  }

  ir::Tensor Relu(const ir::Tensor& in) {
    const ir::Tensor out = Float(Id("relu"), in.shape.shape);
    g_.operators.emplace_back(ir::ReLU{in, out});
    return out;
  }

  std::mt19937_64 gen_;
  ir::InternalGraph g_;
  int next_ = 0;
};

struct Images {
  // Two ranges, so calibration also widens and merges histograms.
  std::vector<float> narrow, wide, output;
  // Input pointer first, then output. The pointers hold as long as neither vector is resized, and
  // each run overwrites the same output.
  std::vector<void*> Buffers(std::vector<float>& input) { return {input.data(), output.data()}; }
};

// The braces evaluate left to right, so the draws from the shared generator come in a fixed order.
// The 512 output floats match the model's 1x512x1x1 result.
Images MakeImages() {
  std::mt19937_64 gen(5489);
  const size_t n = size_t{3} * 224 * 224;
  return {Values(n, 1.0f, gen), Values(n, 2.0f, gen), std::vector<float>(512)};
}

// Inserts the observers, then feeds the narrow image before the wide one, so the second has to
// extend ranges already seen. This also warms up the calibration path before it is timed.
std::unique_ptr<quantizer::QuantizerImpl> Calibrated(const ir::InternalModule& mod, Images& images) {
  const auto observed = quantizer::PassAddQuantizerObservers(mod);
  auto q = std::make_unique<quantizer::QuantizerImpl>(observed.functions.at("model"), "model");
  q->RunCalibrationImage(images.Buffers(images.narrow));
  q->RunCalibrationImage(images.Buffers(images.wide));
  return q;
}

double Milliseconds(const std::function<void()>& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Stats {
  double min, median;
};

// The sample must not be empty. For an even count the median is the upper of the two middle
// values: with ten times, index 5, the sixth smallest.
Stats Summary(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return {times.front(), times[times.size() / 2]};
}

// FNV-1a of the quantized graph's bytes: equal digests across thread counts
// and builds show the observed statistics did not change.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  uint64_t h = 14695981039346656037ull;
  // Xor comes before the multiplication, as the FNV-1a variant requires, and the product wraps
  // modulo 2^64.
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

}  // namespace

// Arguments, when given, replace the thread counts 1 and 4.
int main(int argc, char** argv) {
  std::vector<int> thread_counts{1, 4};
  if (argc > 1) thread_counts.clear();
  for (int i = 1; i < argc; ++i) thread_counts.push_back(std::atoi(argv[i]));
  Images images = MakeImages();
  const auto mod = ResNetLike().Module();
  constexpr int kRepeats = 10;
  std::printf("ResNet-18-like float model on 1x3x224x224, %d interleaved repetitions, ms/image\n",
              kRepeats);
  for (const int threads : thread_counts) {
    // Set before the interpreter and quantizer are built, so that their set-up and all the runs
    // below use this thread count.
    omp_set_num_threads(threads);
    execute::interpreter::F32Interpreter interpreter(mod.functions.at("model"), "model");
    interpreter.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
    // A fresh quantizer for each thread count. Each one sees the same sequence, two images here
    // and kRepeats in the loop, so the digests can be compared.
    auto q = Calibrated(mod, images);
    // Both calls use the wide image, so the ratio compares the same input. Calibrated has already
    // shown it to the observers, so the timed images bring no new range.
    const auto inference = [&] { interpreter.Run(images.Buffers(images.wide)); };
    const auto calibration = [&] { q->RunCalibrationImage(images.Buffers(images.wide)); };
    inference();  // warm-up
    std::vector<double> a, b;
    for (int i = 0; i < kRepeats; ++i) {
      a.push_back(Milliseconds(inference));
      b.push_back(Milliseconds(calibration));
    }
    const Stats sa = Summary(a), sb = Summary(b);
    // The ratios are calibration over inference: 1.50 means that a calibration image costs half as
    // much again as a plain run.
    std::printf("  %d thread(s): float inference min %8.2f median %8.2f | calibration image min %8.2f "
                "median %8.2f | ratio min %.2f median %.2f\n",
                threads, sa.min, sa.median, sb.min, sb.median, sb.min / sa.min, sb.median / sa.median);
    // Timed for the one-thread pass only, and after the loop, so the search works on the
    // statistics of all the images.
    if (threads == 1) {
      std::printf("  parameter search   %8.2f ms (all observers)\n",
                  Milliseconds([&] { (void)q->GetQuantizationParams(); }));
    }
    std::printf("  quantized graph digest %016llx\n",
                static_cast<unsigned long long>(Digest(q->QuantizeTransform())));
  }
  return 0;
}

// Cost of one calibration image against one float inference of the same
// model, and of the quantizer's parameter search and transform.

#include <chrono>
#include <cstdint>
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

constexpr int32_t kChannels = 16;
constexpr int32_t kSide = 64;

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
  for (auto& x : v) x = scale * (static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f);
  return v;
}

// x -> Conv2d 3x3 (pad 1) -> BiasAdd -> ReLU -> output, all 1 x 16 x 64 x 64.
ir::InternalModule FloatModel() {
  std::mt19937_64 gen(5489);
  const auto x = Float("x", {1, kChannels, kSide, kSide});
  const auto w = Float("w", {kChannels, kChannels, 3, 3});
  const auto b = Float("b", {kChannels});
  const auto c = Float("c", {1, kChannels, kSide, kSide});
  const auto y = Float("y", {1, kChannels, kSide, kSide});
  const auto r = Float("r", {1, kChannels, kSide, kSide});
  ir::Conv2d conv;
  conv.dilations = {1, 1};
  conv.padding = {1, 1, 1, 1};
  conv.strides = {1, 1};
  conv.groups = 1;
  conv.outputChannels = kChannels;
  conv.input = x;
  conv.weights = w;
  conv.output = c;
  ir::InternalModule mod;
  auto& g = mod.AddFunction("model");
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::FloatVecConstant{Values(w.shape.size, 0.2f, gen), w});
  g.operators.emplace_back(conv);
  g.operators.emplace_back(ir::FloatVecConstant{Values(kChannels, 0.1f, gen), b});
  g.operators.emplace_back(ir::BiasAdd{c, b, y});
  g.operators.emplace_back(ir::ReLU{y, r});
  g.operators.emplace_back(ir::OutputNode{{r}});
  return mod;
}

struct Images {
  // Two ranges, so calibration also widens and merges histograms.
  std::vector<float> narrow, wide, output;
  std::vector<void*> Buffers(std::vector<float>& input) { return {input.data(), output.data()}; }
};

Images MakeImages() {
  std::mt19937_64 gen(5489);
  const size_t n = size_t{kChannels} * kSide * kSide;
  return {Values(n, 1.0f, gen), Values(n, 2.0f, gen), std::vector<float>(n)};
}

std::unique_ptr<quantizer::QuantizerImpl> Calibrated(Images& images) {
  const auto observed = quantizer::PassAddQuantizerObservers(FloatModel());
  auto q = std::make_unique<quantizer::QuantizerImpl>(observed.functions.at("model"), "model");
  q->RunCalibrationImage(images.Buffers(images.narrow));
  q->RunCalibrationImage(images.Buffers(images.wide));
  return q;
}

template <typename F>
double MillisecondsPerCall(F&& call) {
  call();  // warm-up: primitives and first-batch histograms
  constexpr int kRuns = 10;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) call();
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kRuns;
}

}  // namespace

int main() {
  Images images = MakeImages();
  const auto mod = FloatModel();
  execute::interpreter::F32Interpreter interpreter(mod.functions.at("model"), "model");
  interpreter.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
  const double inference =
      MillisecondsPerCall([&] { interpreter.Run(images.Buffers(images.wide)); });
  auto q = Calibrated(images);
  const double calibration =
      MillisecondsPerCall([&] { q->RunCalibrationImage(images.Buffers(images.wide)); });
  const double params = MillisecondsPerCall([&] { (void)q->GetQuantizationParams(); });
  const double transform = MillisecondsPerCall([&] { (void)q->QuantizeTransform(); });
  std::printf("conv 3x3 16->16 on 64x64 + bias + relu, observed by 2 histograms and 1 min/max:\n");
  std::printf("  float inference      %8.3f ms/image\n", inference);
  std::printf("  calibration image    %8.3f ms/image (%.2fx one float inference)\n", calibration,
              calibration / inference);
  std::printf("  parameter search     %8.3f ms (all observers)\n", params);
  std::printf("  quantize transform   %8.3f ms (search, rewrite, validation, bytes)\n", transform);
  return 0;
}

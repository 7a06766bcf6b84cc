// Compile time for "InterpreterHw" against the depth of the model: chains of
// 100, 400 and 1600 quantized 3x3 convolutions (8 -> 8 channels on 16x16,
// each followed by its Requantize), repeated interleaved. Prints seconds per
// chain (min and median) and the growth exponent fitted to the medians by
// least squares on the logarithms.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hv_compile.h"

namespace {

using namespace ruvo;

constexpr int32_t kC = 8, kSide = 16;

// Size and rank are taken from dims before it is moved into the shape. The product runs in int32_t
// and starts at 1, so empty dims give size 1 and rank 0.
ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

// Appends operators in dependency order: a layer's constants come before the convolution or
// Requantize that reads them, and the suffix k keeps tensor ids apart between layers.
ir::Module Chain(int32_t depth) {
  ir::Graph g;
  const auto f32 = [&](const std::string& id, float v) {
    const ir::Tensor t = Make(id, {1}, ir::DataType::Float32);
    g.operators.emplace_back(ir::FloatVecConstant{{v}, t});
    return t;
  };
  const auto i32 = [&](const std::string& id, int32_t v) {
    const ir::Tensor t = Make(id, {1}, ir::DataType::Int32);
    g.operators.emplace_back(ir::Int32VecConstant{{v}, t});
    return t;
  };
  ir::Tensor x = Make("x", {1, kC, kSide, kSide}, ir::DataType::UInt8);
  g.operators.emplace_back(ir::Var{x});
  // Scale 0.5 and zero point 3 are repeated by the xs and xz constants of the first convolution;
  // the two places have to change together.
  g.qparams["x"] = {{0.5f, 3}};
  for (int32_t k = 0; k < depth; ++k) {
    const std::string n = std::to_string(k);
    std::vector<int8_t> w(kC * kC * 9);
    // Multiplicative hashing gives repeatable weights without a random generator. Adding k shifts
    // the pattern by one element per layer, so neighbouring layers differ; i + k = 1 gives 39.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(((i + k) * 2654435761u) >> 26);
    const ir::Tensor weights = Make("w" + n, {kC, kC, 3, 3}, ir::DataType::Int8);
    g.operators.emplace_back(ir::Int8VecConstant{w, weights});
    ir::QuantizedConv2d conv{};
    conv.dilations = {1, 1};
    conv.padding = {1, 1, 1, 1};
    conv.strides = {1, 1};
    conv.groups = 1;
    conv.outputChannels = kC;
    conv.input = x;
    conv.weights = weights;
    conv.input_scale = f32("xs" + n, 0.5f);
    conv.input_zero_point = i32("xz" + n, 3);
    conv.weight_scale = f32("ws" + n, 0.01f);
    conv.weight_zero_point = i32("wz" + n, 0);
    conv.output = Make("acc" + n, {1, kC, kSide, kSide}, ir::DataType::Int32);
    g.operators.emplace_back(conv);
    const ir::Tensor y = Make("y" + n, {1, kC, kSide, kSide}, ir::DataType::UInt8);
    // The accumulator scale 0.005 is input scale 0.5 times weight scale 0.01. The output goes back
    // to 0.5 and 3, the values the next layer assumes for its input. The constants named inside
    // the braces are appended while the record is being built, hence ahead of it.
    g.operators.emplace_back(ir::Requantize{conv.output, f32("as" + n, 0.005f), i32("az" + n, 0),
                                            f32("ys" + n, 0.5f), i32("yz" + n, 3), y});
    g.qparams[conv.output.id] = {{0.005f, 0}};
    g.qparams[y.id] = {{0.5f, 3}};
    // The requantized bytes become the next layer's input, which makes this a chain; after the
    // last layer x is the tensor the output node takes.
    x = y;
  }
  g.operators.emplace_back(ir::OutputNode{{x}});
  ir::Module m;
  m.functions["chain"] = g;
  return m;
}

// FNV-1a of the artefact bytes: equal digests before and after a change
// show that it left the compiled models alone.
uint64_t Digest(const std::vector<uint8_t>& bytes) {
  // Starts from the 64-bit offset basis, which is also the result for empty input. The
  // multiplication wraps modulo 2^64, as unsigned arithmetic defines.
  uint64_t h = 14695981039346656037ull;
  for (const uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

double Seconds(const ir::Module& mod, uint64_t* digest) {
  const auto start = std::chrono::steady_clock::now();
  const auto artefact =
      compile::Compile(mod, "arch: VYNK101S0001", "target: InterpreterHw\nmax_tile_height: 8\nmax_tile_width: 8\n");
  // The clock stops before the digest is computed, so hashing a large artefact does not count as
  // compile time.
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  *digest = Digest(artefact);
  return spent.count();
}

}  // namespace

// Arguments: the chain depths (100 400 1600).
int main(int argc, char** argv) {
  std::vector<int32_t> depths;
  // atoi yields 0 for text that is not a number, and the clamp turns that into depth 1, which
  // keeps the logarithm below finite.
  for (int i = 1; i < argc; ++i) depths.push_back(std::max(1, std::atoi(argv[i])));
  if (depths.empty()) depths = {100, 400, 1600};
  std::vector<ir::Module> models;
  // The models are built ahead of the timed loop, so their construction stays out of the
  // measurements.
  for (const int32_t d : depths) models.push_back(Chain(d));
  constexpr int kRepeats = 3;
  std::vector<std::vector<double>> times(depths.size());
  std::vector<uint64_t> digests(depths.size());
  for (int r = 0; r < kRepeats; ++r) {
    // One run of each depth per round spreads a drift in machine load over the depths. The digest
    // is overwritten each time, so the printed one belongs to the last round.
    for (size_t i = 0; i < depths.size(); ++i) times[i].push_back(Seconds(models[i], &digests[i]));
  }
  std::printf("InterpreterHw compile of a chain of quantized 3x3 convolutions, %d interleaved runs\n",
              kRepeats);
  std::vector<double> xs, ys;
  for (size_t i = 0; i < depths.size(); ++i) {
    // Sorting puts the minimum in front and, with three runs, the median at index 1.
    std::sort(times[i].begin(), times[i].end());
    const double median = times[i][times[i].size() / 2];
    std::printf("  %5d convolutions: min %8.3f s, median %8.3f s, artefact digest %016llx\n", depths[i],
                times[i].front(), median, static_cast<unsigned long long>(digests[i]));
    xs.push_back(std::log(static_cast<double>(depths[i])));
    ys.push_back(std::log(median));
  }
  // Means of the log depths and log medians, the centre through which the fitted line passes.
  double mx = 0, my = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    mx += xs[i] / static_cast<double>(xs.size());
    my += ys[i] / static_cast<double>(ys.size());
  }
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    sxy += (xs[i] - mx) * (ys[i] - my);
    sxx += (xs[i] - mx) * (xs[i] - mx);
  }
  // The slope is the exponent p in time ~ depth^p: medians of 1, 4 and 16 s at depths 100, 400 and
  // 1600 give 1, while 1, 16 and 256 s give 2. A single depth leaves sxx at 0 and has no slope, so
  // the line is left out.
  if (sxx > 0) std::printf("  fitted growth exponent: %.2f\n", sxy / sxx);
  return 0;
}

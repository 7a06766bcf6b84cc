// Time per image of a quantized ResNet-like block through QtzInterpreter:
// 3x3 convolution 64->64 on 56x56, ActRegular, a second 3x3 convolution,
// ActResidual with the block input, single-threaded and with every core.

#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "residual_blocks.h"

namespace {

using namespace ruvo;

double MillisecondsPerImage(execute::interpreter::CompatibilityMode mode, int32_t act_type) {
  auto interpreter = execute::interpreter::CreateInterpreter(
      bench::ResidualBlocks(1, 64, 56, act_type), "block", compile::ExecutionTarget::InterpreterHw, mode);
  std::vector<float> in(64 * 56 * 56);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i % 97) * 0.05f;
  std::vector<uint8_t> out(in.size());
  interpreter->Run({in.data(), out.data()});  // warm-up: primitives, kept weights
  constexpr int kRuns = 10;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRuns; ++i) interpreter->Run({in.data(), out.data()});
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / kRuns;
}

}  // namespace

int main() {
  using execute::interpreter::CompatibilityMode;
  const int cores = omp_get_max_threads();
  for (const int threads : {1, cores}) {
    omp_set_num_threads(threads);
    std::printf("quantized ResNet block 64x56x56, %d thread(s): %.2f ms/image (vyn), %.2f ms/image (olvet1)\n",
                threads, MillisecondsPerImage(CompatibilityMode::NONE, 2),
                MillisecondsPerImage(CompatibilityMode::OLVET1, 0));
  }
  return 0;
}

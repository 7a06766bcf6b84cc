#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "graph_builders.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "quantizer/rvyn_quantize.h"
#include "virtual/pass_transform_ir.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;

constexpr size_t kElements = 2 * 4 * 4;
const std::string kTiles = "max_tile_height: 16\nmax_tile_width: 16\n";

// x -> Conv2d 3x3 (pad 1) -> BiasAdd -> ReLU -> output, as a host builds it.
ir::Module FloatModule() {
  const auto x = F("x"), w = F("w", {2, 2, 3, 3}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto r = F("r");
  std::vector<float> weights(36);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.05f * static_cast<float>(int(i % 5) - 2);
  auto conv = Conv(x, w, c);
  conv.padding = {1, 1, 1, 1};
  return compile::passTransformToExternalIr(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{weights, w}, conv,
               ir::FloatVecConstant{{0.05f, -0.1f}, b}, ir::BiasAdd{c, b, y}, ir::ReLU{y, r},
               ir::OutputNode{{r}}));
}

std::vector<float> ExecuteOn(const std::vector<uint8_t>& artefact, std::vector<float> image) {
  std::vector<float> out(kElements);
  std::vector<void*> buffers{image.data(), out.data()};
  execute::Execute(artefact, "f", buffers);
  return out;
}

// Compile for the quantizer, calibrate on three inputs, quantize, compile the
// result for InterpreterHw and run it: every output within two output
// quantisation steps of the float model's.
TEST(QuantizerRoad, FloatModelToInterpreterHw) {
  const ir::Module float_model = FloatModule();
  const auto artefact = compile::Compile(float_model, "", "target: Quantizer\n" + kTiles);
  const auto q = CreateQuantizer(artefact);
  std::mt19937_64 gen(5489);
  std::vector<std::vector<float>> images(3, std::vector<float>(kElements));
  for (auto& image : images) {
    for (auto& v : image) v = static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f;
    std::vector<float> out(kElements);
    q->RunCalibrationImage({image.data(), out.data()});
  }
  const ir::Module quantized = LoadRuvoQuantizedModule(q->QuantizeTransform(), "f");
  const float step = quantized.functions.at("f").qparams.at("r").front().scale;
  const auto hw = compile::Compile(quantized, "arch: VYNK101S0001", "target: InterpreterHw\n" + kTiles);
  const auto reference = compile::Compile(float_model, "", "target: Interpreter\n" + kTiles);
  for (size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE(k);
    const auto want = ExecuteOn(reference, images[k]);
    const auto got = ExecuteOn(hw, images[k]);
    for (size_t i = 0; i < kElements; ++i) EXPECT_LE(std::fabs(got[i] - want[i]), 2 * step) << i;
  }
}

}  // namespace
}  // namespace ruvo::quantizer

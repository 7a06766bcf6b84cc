#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "graph_builders.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "quantizer/rvyn_quantize.h"
#include "virtual/passes/pass_transform_ir.h"

namespace ruvo::quantizer {
namespace {

using namespace testing;

constexpr size_t kElements = 2 * 4 * 4;
const std::string kTiles = "max_tile_height: 16\nmax_tile_width: 16\n";

// A 3x3 convolution (pad 1) of x with weights that give both signs.
ir::Conv2d PaddedConv(const ir::Tensor& x, const ir::Tensor& w, const ir::Tensor& out) {
  auto conv = Conv(x, w, out);
  conv.padding = {1, 1, 1, 1};
  return conv;
}

std::vector<float> ConvWeights() {
  std::vector<float> weights(36);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = 0.05f * static_cast<float>(int(i % 5) - 2);
  return weights;
}

// x -> Conv2d 3x3 (pad 1) -> BiasAdd -> ReLU -> output, as a host builds it.
ir::Module FloatModule() {
  const auto x = F("x"), w = F("w", {2, 2, 3, 3}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto r = F("r");
  return compile::passTransformToExternalIr(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{ConvWeights(), w}, PaddedConv(x, w, c),
               ir::FloatVecConstant{{0.05f, -0.1f}, b}, ir::BiasAdd{c, b, y}, ir::ReLU{y, r},
               ir::OutputNode{{r}}));
}

// The residual block s = x + ReLU(conv(x) + b).
ir::Module ResidualFloatModule() {
  const auto x = F("x"), w = F("w", {2, 2, 3, 3}), c = F("c"), b = F("b", {2}), y = F("y");
  const auto r = F("r"), s = F("s");
  return compile::passTransformToExternalIr(
      ModuleOf(ir::Var{x}, ir::FloatVecConstant{ConvWeights(), w}, PaddedConv(x, w, c),
               ir::FloatVecConstant{{0.05f, -0.1f}, b}, ir::BiasAdd{c, b, y}, ir::ReLU{y, r},
               ir::AddOp{x, r, s}, ir::OutputNode{{s}}));
}

std::vector<float> ExecuteOn(const std::vector<uint8_t>& artefact, std::vector<float> image) {
  std::vector<float> out(kElements);
  std::vector<void*> buffers{image.data(), out.data()};
  execute::Execute(artefact, "f", buffers);
  return out;
}

// Compile for the quantizer, calibrate on `count` inputs in [-1, 1), quantize,
// compile the result for InterpreterHw and run it on the same inputs: every
// output within `steps` output quantisation steps of the float model's.
void ExpectNearTheFloatModel(const ir::Module& float_model, size_t count, const std::string& output, float steps) {
  const auto artefact = compile::Compile(float_model, "", "target: Quantizer\n" + kTiles);
  const auto q = CreateQuantizer(artefact);
  std::mt19937_64 gen(5489);
  std::vector<std::vector<float>> images(count, std::vector<float>(kElements));
  for (auto& image : images) {
    for (auto& v : image) v = static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f;
    std::vector<float> out(kElements);
    q->RunCalibrationImage({image.data(), out.data()});
  }
  const ir::Module quantized = LoadRuvoQuantizedModule(q->QuantizeTransform(), "f");
  const float step = quantized.functions.at("f").qparams.at(output).front().scale;
  const auto hw = compile::Compile(quantized, "arch: VYNK101S0001", "target: InterpreterHw\n" + kTiles);
  const auto reference = compile::Compile(float_model, "", "target: Interpreter\n" + kTiles);
  for (size_t k = 0; k < images.size(); ++k) {
    SCOPED_TRACE(k);
    const auto want = ExecuteOn(reference, images[k]);
    const auto got = ExecuteOn(hw, images[k]);
    for (size_t i = 0; i < kElements; ++i) EXPECT_LE(std::fabs(got[i] - want[i]), steps * step) << i;
  }
}

TEST(QuantizerRoad, FloatModelToInterpreterHw) { ExpectNearTheFloatModel(FloatModule(), 3, "r", 2); }

// The add merges into the act unit with the ReLU kept as its clip. Dropping
// the ReLU costs the convolution's negative part, tens of steps here; what is
// left is the rounding of the input, the weights, the act side and the add.
TEST(QuantizerRoad, ResidualBlockKeepsItsRelu) { ExpectNearTheFloatModel(ResidualFloatModule(), 8, "s", 3); }

}  // namespace
}  // namespace ruvo::quantizer

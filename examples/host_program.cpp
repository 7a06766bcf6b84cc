// A float model, quantized on calibration images, compiled for the cycle
// simulator and compared with the integer interpreter.
#include <cstdio>
#include <vector>

#include "hv_compile.h"
#include "hv_execute.h"
#include "ir/ir.h"
#include "quantizer/rvyn_quantize.h"

using namespace ruvo;

// The element count is the product of the dims: {4, 3, 3, 3} gives 108, the length of the weight
// vector in main.
ir::Tensor T(const char* id, std::vector<int32_t> dims) {  // Float32, NCHW
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  return {ir::DataType::Float32, {dims, static_cast<int32_t>(dims.size()), size}, id};
}

int main() {
  const ir::Tensor x = T("x", {1, 3, 8, 8}), w = T("w", {4, 3, 3, 3});
  const ir::Tensor y = T("y", {1, 4, 8, 8}), r = T("r", {1, 4, 8, 8});
  ir::Graph g;  // x -> 3x3 convolution (padding 1) -> ReLU -> output
  g.operators.emplace_back(ir::Var{x});
  g.operators.emplace_back(ir::FloatVecConstant{std::vector<float>(108, 0.05f), w});
  // With padding 1 a 3x3 kernel keeps the side: 8 + 2 - 3 + 1 = 8, as y declares.
  g.operators.emplace_back(ir::Conv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, 4, x, w, y});
  g.operators.emplace_back(ir::ReLU{y, r});
  g.operators.emplace_back(ir::OutputNode{{r}});
  ir::Module model;
  model.functions["net"] = g;

  const std::string arch = "arch: VYNK101S0001", tiles = "max_tile_height: 16\nmax_tile_width: 16\n";
  const auto quantizer = quantizer::CreateQuantizer(compile::Compile(model, arch, "target: Quantizer\n" + tiles));
  std::vector<float> in(8 * 8 * 3), sim(8 * 8 * 4), hw(8 * 8 * 4);  // NHWC
  for (int image = 0; image < 4; ++image) {
    // The remainder is 0 to 10, so values run from -1 to 1; i = 3 in image 2 gives 23 % 11 = 1,
    // hence -0.8.
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>((i * 7 + image) % 11) / 5 - 1;
    // The output lands in sim only as scratch space; the simulator run reuses the buffer later.
    quantizer->RunCalibrationImage({in.data(), sim.data()});
  }
  const ir::Module quantized = quantizer::LoadRuvoQuantizedModule(quantizer->QuantizeTransform(), "net");

  // Both runs read the last calibration image, still held in the input buffer, and write to
  // separate outputs.
  std::vector<void*> sim_buffers{in.data(), sim.data()}, hw_buffers{in.data(), hw.data()};
  const auto metrics =
      execute::Execute(compile::Compile(quantized, arch, "target: Simulator\n" + tiles), "net", sim_buffers);
  execute::Execute(compile::Compile(quantized, arch, "target: InterpreterHw\n" + tiles), "net", hw_buffers);
  // The floats are compared exactly, with no tolerance, and the exit code follows the result.
  std::printf("Simulator %s InterpreterHw; %s\n", sim == hw ? "equals" : "DIFFERS FROM", metrics.AsString().c_str());
  return sim == hw ? 0 : 1;
}

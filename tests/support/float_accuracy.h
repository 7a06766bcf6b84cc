#pragma once
// How closely a quantized model computes its float model: both run on the
// same inputs ("Interpreter" on the float model, "InterpreterHw" on the
// quantized one) and the signal-to-quantisation-noise ratio over every output
// element is taken.

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hv_compile.h"
#include "hv_execute.h"
#include "ir/ir.h"

namespace ruvo::testing {

// All outputs of one run of `artefact`, one after the other.
inline std::vector<float> RunOutputs(const std::vector<uint8_t>& artefact, const ir::Module& model,
                                     std::vector<std::vector<float>> inputs) {
  const auto& [name, g] = *model.functions.begin();
  std::vector<std::vector<float>> outputs;
  for (const auto& op : g.operators) {
    if (const auto* out = op.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) outputs.emplace_back(static_cast<size_t>(t.shape.size));
    }
  }
  std::vector<void*> buffers;
  for (auto& input : inputs) buffers.push_back(input.data());
  for (auto& output : outputs) buffers.push_back(output.data());
  execute::Execute(artefact, name, buffers);
  std::vector<float> all;
  for (const auto& output : outputs) all.insert(all.end(), output.begin(), output.end());
  return all;
}

// 10 log10(signal energy / error energy) in dB over `images` inputs from
// mt19937_64(seed) in [-1, 1), as the calibration draws them; infinity for
// no error.
inline double Sqnr(const ir::Module& float_model, const ir::Module& quantized, uint64_t seed, int images) {
  const std::string tiles = "max_tile_height: 16\nmax_tile_width: 16\n";
  const auto reference = compile::Compile(float_model, "", "target: Interpreter\n" + tiles);
  const auto hw = compile::Compile(quantized, "arch: VYNK101S0001", "target: InterpreterHw\n" + tiles);
  std::vector<size_t> sizes;
  for (const auto& op : float_model.functions.begin()->second.operators) {
    if (const auto* var = op.get<ir::Var>()) sizes.push_back(static_cast<size_t>(var->output.shape.size));
  }
  std::mt19937_64 gen(seed);
  double signal = 0, noise = 0;
  for (int image = 0; image < images; ++image) {
    std::vector<std::vector<float>> inputs;
    for (const size_t n : sizes) {
      std::vector<float> v(n);
      for (float& x : v) x = static_cast<float>(gen() >> 40) / 8388608.0f - 1.0f;
      inputs.push_back(std::move(v));
    }
    const std::vector<float> want = RunOutputs(reference, float_model, inputs);
    const std::vector<float> got = RunOutputs(hw, quantized, inputs);
    for (size_t i = 0; i < want.size(); ++i) {
      signal += double{want[i]} * want[i];
      noise += (double{got[i]} - want[i]) * (double{got[i]} - want[i]);
    }
  }
  if (noise == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(signal / noise);
}

}  // namespace ruvo::testing

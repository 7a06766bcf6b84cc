#pragma once
// The accelerator road's promise, checked: a quantized model compiled for
// "Simulator" gives, byte for byte, what "InterpreterHw" gives on the same
// inputs.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hv_compile.h"
#include "hv_execute.h"
#include "ir/ir.h"

namespace ruvo::testing {

using Bytes = std::vector<uint8_t>;

struct Run {
  std::vector<std::vector<float>> outputs;
  int64_t cycles = -1;
};

// Inputs from mt19937_64(seed): values a few steps beyond both ends of each
// input's range, off the quantisation grid.
inline std::vector<std::vector<float>> Inputs(const ir::Graph& g, uint64_t seed = 5489) {
  std::mt19937_64 gen(seed);
  std::vector<std::vector<float>> inputs;
  for (const auto& op : g.operators) {
    const auto* var = op.get<ir::Var>();
    if (var == nullptr) continue;
    const ir::QuantizationParameter q = g.qparams.at(var->output.id).front();
    std::vector<float> values(static_cast<size_t>(var->output.shape.size));
    for (float& v : values) {
      const double step = static_cast<double>(gen() % 1'000'000) / 1e6 * 300 - 20;  // [-20, 280)
      v = static_cast<float>((step - q.zero_point) * q.scale);
    }
    inputs.push_back(std::move(values));
  }
  return inputs;
}

// Runs the artefact on copies of `inputs`; outputs start as a marker value,
// so an element left unwritten shows.
inline Run Execute(const Bytes& artefact, const ir::Module& model, std::vector<std::vector<float>> inputs) {
  const auto& [name, g] = *model.functions.begin();
  Run run;
  std::vector<void*> buffers;
  for (auto& input : inputs) buffers.push_back(input.data());
  for (const auto& op : g.operators) {
    if (const auto* out = op.get<ir::OutputNode>()) {
      for (const auto& t : out->outputs) run.outputs.emplace_back(static_cast<size_t>(t.shape.size), -1234.5f);
    }
  }
  for (auto& output : run.outputs) buffers.push_back(output.data());
  const auto metrics = execute::Execute(artefact, name, buffers);
  if (metrics.values().count("total_sim_cycles")) run.cycles = static_cast<int64_t>(metrics.values().at("total_sim_cycles"));
  return run;
}

inline bool SameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

inline const std::string kTiles = "max_tile_height: 8\nmax_tile_width: 8\n";

inline const std::string kK101 = "arch: VYNK101S0001";
inline const std::string kOlvet1 = "arch: \"VYNT202L0002\"";

// Runs both artefacts on one input and compares every output byte; the
// simulator's cycle count is positive and repeats.
inline void ExpectSameOutputs(const ir::Module& model, const Bytes& hw, const Bytes& sim) {
  const auto inputs = Inputs(model.functions.begin()->second);
  const Run want = Execute(hw, model, inputs);
  const Run got = Execute(sim, model, inputs);
  ASSERT_EQ(got.outputs.size(), want.outputs.size());
  for (size_t k = 0; k < want.outputs.size(); ++k) {
    SCOPED_TRACE("output " + std::to_string(k));
    if (SameBytes(got.outputs[k], want.outputs[k])) continue;
    size_t first = 0;
    while (std::memcmp(&got.outputs[k][first], &want.outputs[k][first], sizeof(float)) == 0) ++first;
    ADD_FAILURE() << "first difference at element " << first << ": " << got.outputs[k][first] << " vs "
                  << want.outputs[k][first];
  }
  EXPECT_GT(got.cycles, 0);
  EXPECT_EQ(Execute(sim, model, inputs).cycles, got.cycles);
}

// Compiles the model for both targets under one architecture and options.
inline void ExpectSameAsInterpreter(const ir::Module& model, const std::string& arch, const std::string& options,
                                    const std::string& tiles = kTiles) {
  const Bytes hw = compile::Compile(model, arch, "target: InterpreterHw\n" + tiles + options);
  const Bytes sim = compile::Compile(model, arch, "target: Simulator\nmode: Fast\n" + tiles + options);
  ExpectSameOutputs(model, hw, sim);
}

// One row of a road table: a model compiled for both targets under `arch`
// and `options`, tile limits among them.
struct RoadCase {
  const char* name;  // a test name: letters, digits and underscores
  ir::Module (*build)();
  const char* arch;
  const char* options;
};

// A refusal fails the row with its text.
inline void ExpectRoadCaseAgrees(const RoadCase& c) {
  try {
    ExpectSameAsInterpreter(c.build(), c.arch, c.options, "");
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

inline std::string RoadCaseName(const ::testing::TestParamInfo<RoadCase>& info) { return info.param.name; }

}  // namespace ruvo::testing

// Quantized models compiled for the cycle simulator give the bytes the
// hardware interpreter gives, on both instruction sets.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "accelerator_models.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "hv_pass_to_ip.h"
#include "support/quantized_zoo.h"

namespace ruvo::compile {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kK101 = "arch: VYNK101S0001";
const std::string kK106 = "arch: VYNK106L0001";
const std::string kOlvet1 = "arch: \"VYNT202L0002\"";

struct Run {
  std::vector<std::vector<float>> outputs;
  int64_t cycles = -1;
};

// Inputs from mt19937_64(5489): values a few steps beyond both ends of each
// input's range, off the quantisation grid.
std::vector<std::vector<float>> Inputs(const ir::Graph& g) {
  std::mt19937_64 gen(5489);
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

Run Execute(const Bytes& artefact, const ir::Module& model, std::vector<std::vector<float>> inputs) {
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

bool SameBytes(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Compiles the model for both targets under one architecture and options,
// runs both on one input and compares every output byte; the simulator's
// cycle count is positive and repeats.
void ExpectSameAsInterpreter(const ir::Module& model, const std::string& arch, const std::string& options,
                             const std::string& tiles = "max_tile_height: 8\nmax_tile_width: 8\n") {
  const Bytes hw = Compile(model, arch, "target: InterpreterHw\n" + tiles + options);
  const Bytes sim = Compile(model, arch, "target: Simulator\nmode: Fast\n" + tiles + options);
  const auto inputs = Inputs(model.functions.begin()->second);
  const Run want = Execute(hw, model, inputs);
  const Run got = Execute(sim, model, inputs);
  ASSERT_EQ(got.outputs.size(), want.outputs.size());
  for (size_t k = 0; k < want.outputs.size(); ++k) {
    SCOPED_TRACE("output " + std::to_string(k));
    if (SameBytes(got.outputs[k], want.outputs[k])) continue;
    size_t first = 0;
    while (got.outputs[k][first] == want.outputs[k][first]) ++first;
    ADD_FAILURE() << "first difference at element " << first << ": " << got.outputs[k][first] << " vs "
                  << want.outputs[k][first];
  }
  EXPECT_GT(got.cycles, 0);
  EXPECT_EQ(Execute(sim, model, inputs).cycles, got.cycles);
}

TEST(SimulatorRoad, ConvReluChain) {
  for (const std::string& arch : {kK101, kOlvet1}) {
    SCOPED_TRACE(arch);
    ExpectSameAsInterpreter(testing::ConvReluChain(2), arch, "");
  }
}

struct ZooCase {
  const char* name;
  ir::Module (*build)();
};

using ruvo::testing::FloatModel;

ir::Module Single(ir::Tensor (*layer)(FloatModel&, const ir::Tensor&), int32_t channels = 16) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, channels, 12, 12});
  return ruvo::testing::Quantize(m.Finish({layer(m, x)}));
}

const ZooCase kZoo[] = {
    {"conv 3x3 pad 1", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3); }); }},
    {"conv 1x1", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 24, 1); }); }},
    {"conv stride 2", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 2); }); }},
    {"conv dilation 2", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 1, 2, 2); }); }},
    {"depthwise", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 1, 1, 1, 16); }); }},
    {"depthwise dilation 2", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 1, 2, 2, 16); }); }},
    {"depthwise stride 2", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 2, 1, 1, 16); }); }},
    {"grouped", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 32, 3, 1, 1, 1, 2); }); }},
    {"conv chain", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Conv(x, 32, 3), 16, 3); }); }},
    {"residual", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Relu(m.Add(x, m.Conv(m.Conv(x, 16, 3), 16, 3, 1, 1, 1, 1, false))); });
     }},
    {"residual without activation", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Add(m.Conv(x, 16, 3), m.Conv(x, 16, 1, 1, 0, 1, 1, false)); });
     }},
    // The act layer's activations, as the host's quantized chains give them.
    {"conv without activation", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3, 1, 1, 1, 1, false); }); }},
    {"leaky relu", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.LeakyRelu(m.Conv(x, 16, 3, 1, 1, 1, 1, false), 0.125); });
     }},
    {"hard swish", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.HSwish(m.Conv(x, 16, 3, 1, 1, 1, 1, false)); }); }},
    {"silu", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.SiLU(m.Conv(x, 16, 3, 1, 1, 1, 1, false)); }); }},
    {"hard tanh 0..0.5", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.HardTanh(m.Conv(x, 16, 3, 1, 1, 1, 1, false), 0.0f, 0.5f); });
     }},
    {"max pool 2x2 s2", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.MaxPool(m.Conv(x, 16, 3), 2, 2, 0); }); }},
    {"max pool 3x3 s1 p1", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.MaxPool(m.Conv(x, 16, 3), 3, 1, 1); }); }},
    {"upsampling nearest", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Upsample(m.Conv(x, 16, 3), "nearest_neighbor", "asymmetric"); });
     }},
    {"upsampling bilinear half pixel", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Upsample(m.Conv(x, 16, 3), "bilinear", "half_pixel"); });
     }},
    {"upsampling bilinear align corners", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Upsample(m.Conv(x, 16, 3), "bilinear", "align_corners"); });
     }},
    {"two-branch concat", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Concat({m.Conv(x, 16, 3), m.Conv(x, 16, 1)}), 16, 3); });
     }},
    // A part narrower than the lanes ahead of a wide one: the second part
    // starts at the next lane block.
    {"concat of unequal parts", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Concat({m.Conv(x, 16, 1), m.Conv(x, 64, 1)}), 16, 3); });
     }},
    // Parts narrower than the lanes: every reader but a plain convolution
    // needs the channels packed.
    {"concat read by every kind of layer", [] {
       FloatModel m;
       const ir::Tensor x = m.Input({1, 16, 10, 10});
       const ir::Tensor cat = m.Concat({m.Conv(x, 16, 3), m.Conv(x, 16, 1)});
       const ir::Tensor nested = m.Conv(m.Concat({cat, m.Conv(x, 16, 1)}), 16, 3);
       return ruvo::testing::Quantize(m.Finish({cat, m.MaxPool(cat, 2, 2, 0), m.Conv(m.MaxPool(cat, 2, 2, 0), 16, 3),
                                                m.Upsample(cat, "nearest_neighbor", "asymmetric"),
                                                m.Conv(cat, 32, 3, 1, 1, 1, 32), nested}));
     }},
    {"3-channel input", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3); }, 3); }},
};

TEST(SimulatorRoad, QuantizedZooOnEveryInstructionSet) {
  const char* only = std::getenv("RUVO_ZOO_CASE");
  for (const ZooCase& c : kZoo) {
    if (only != nullptr && std::string(only) != c.name) continue;
    const ir::Module model = c.build();
    for (const std::string& arch : {kK101, kK106, kOlvet1}) {
      SCOPED_TRACE(std::string(c.name) + " on " + arch);
      try {
        ExpectSameAsInterpreter(model, arch, "");
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

// A conv chain whose maps the cutting splits into several subgraphs.
ir::Module ConvChain(int32_t batch) {
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 16, 24, 24});
  return ruvo::testing::Quantize(m.Finish({m.Conv(m.Conv(m.Conv(m.Conv(x, 32, 3), 32, 3), 32, 3), 16, 3)}));
}

TEST(SimulatorRoad, SeveralSubgraphsBatchesAndChainModes) {
  const ir::Module chain = ConvChain(1);
  const Bytes sim = Compile(chain, kK101, "target: Simulator\nmode: Fast\nmax_tile_height: 8\nmax_tile_width: 8\n");
  EXPECT_GE(ForSim(sim).functions.at("net").subfunctions.size(), 2u);
  struct Case {
    const ir::Module& model;
    int32_t batch;
    std::string arch;
    std::string options;
  };
  const ir::Module batch = ConvChain(2);
  for (const Case& c : {Case{chain, 1, kK101, ""}, Case{chain, 1, kK106, "shared_data_mode: true\n"},
                        Case{chain, 1, kK106, "shared_weight_mode: true\n"},
                        Case{batch, 2, kK101, ""}, Case{batch, 2, kK101, "batch_cutting_factor: 2\n"},
                        Case{batch, 2, kOlvet1, "batch_cutting_factor: 2\n"}}) {
    SCOPED_TRACE("batch " + std::to_string(c.batch) + " on " + c.arch + " " + c.options);
    try {
      ExpectSameAsInterpreter(c.model, c.arch, c.options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// Every map fits a 32 x 32 tile, but one output pixel of the last
// convolution needs the whole 28 x 28 input, more than a bank holds: the
// cutting splits the chain where it tiles.
TEST(SimulatorRoad, AChainTooDeepForOneBank) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, 16, 28, 28});
  const ir::Tensor down = m.Conv(m.Conv(x, 16, 3, 2), 16, 3, 2);
  const ir::Module model = ruvo::testing::Quantize(m.Finish({m.Conv(m.Conv(m.Conv(down, 16, 3), 16, 3), 16, 3)}));
  for (const std::string options : {"", "use_legacy_sg_cutting: true\n"}) {
    SCOPED_TRACE(options);
    try {
      ExpectSameAsInterpreter(model, kK101, options, "max_tile_height: 32\nmax_tile_width: 32\n");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

}  // namespace
}  // namespace ruvo::compile

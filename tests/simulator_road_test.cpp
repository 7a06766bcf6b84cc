// Quantized models compiled for the cycle simulator give the bytes the
// hardware interpreter gives, on both instruction sets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "accelerator_models.h"
#include "hv_compile.h"
#include "hv_execute.h"
#include "hv_pass_to_ip.h"
#include "rvyn_arch.h"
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

const std::string kTiles = "max_tile_height: 8\nmax_tile_width: 8\n";

// Runs both artefacts on one input and compares every output byte; the
// simulator's cycle count is positive and repeats.
void ExpectSameOutputs(const ir::Module& model, const Bytes& hw, const Bytes& sim) {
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

// Compiles the model for both targets under one architecture and options.
void ExpectSameAsInterpreter(const ir::Module& model, const std::string& arch, const std::string& options) {
  const Bytes hw = Compile(model, arch, "target: InterpreterHw\n" + kTiles + options);
  const Bytes sim = Compile(model, arch, "target: Simulator\nmode: Fast\n" + kTiles + options);
  ExpectSameOutputs(model, hw, sim);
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
    {"grouped", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 32, 3, 1, 1, 1, 2); }); }},
    {"conv chain", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Conv(x, 32, 3), 16, 3); }); }},
    {"residual", [] {
       return Single([](FloatModel& m, const ir::Tensor& x) { return m.Relu(m.Add(x, m.Conv(m.Conv(x, 16, 3), 16, 3, 1, 1, 1, 1, false))); });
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

// The preset's parameters written out, its data memory replaced.
std::string WithDataBanks(const std::string& preset, int32_t banks, int32_t bank_size) {
  std::string text = "arch: none\ndata_mem_banks: " + std::to_string(banks) +
                     "\ndata_mem_bank_size: " + std::to_string(bank_size) + "\n";
  for (const char* key :
       {"channels", "a_width", "acc_width", "w_width", "weight_mem_banks", "weight_mem_bank_size",
        "acc_mem_bank_size", "max_tile_height", "max_tile_width", "max_kernel_side", "max_pad", "max_stride",
        "max_pool_window_side", "max_image_width", "max_data_buffer_size", "max_weight_buffer_size",
        "max_weight_count", "axi_data_width", "convolution_unit_count", "depthwise_conv_unit_count",
        "act_unit_count", "tile_load_unit_count", "tile_store_unit_count", "weight_load_unit_count",
        "data_row_merge", "num_data_targets", "reduction_chain_length"}) {
    text += std::string(key) + ": " + QueryArchParameter(preset, key).value() + "\n";
  }
  return text;
}

struct SpillCount {
  int spills = 0;
  int fills = 0;
};

SpillCount SpillsIn(const std::map<std::string, FuncLow>& functions) {
  SpillCount count;
  for (const auto& sub : functions.begin()->second.subfunctions) {
    for (const auto& synced : sub.code) {
      if (const auto* store = std::get_if<instructions::StoreTile>(&synced.instruction)) count.spills += store->is_spill;
      if (const auto* load = std::get_if<instructions::LoadTile>(&synced.instruction)) count.fills += load->is_fill;
    }
  }
  return count;
}

// A residual block whose first activation stays live across two
// convolutions.
// Quantized once per batch count: calibration takes longer than a compile.
const ir::Module& LongLivedActivation(int32_t batch) {
  static std::map<int32_t, ir::Module> built;
  if (const auto found = built.find(batch); found != built.end()) return found->second;
  FloatModel m;
  const ir::Tensor x = m.Input({batch, 64, 12, 12});
  const ir::Tensor y = m.Conv(x, 64, 3);
  const ir::Tensor z = m.Relu(m.Add(y, m.Conv(m.Conv(y, 64, 3), 64, 3, 1, 1, 1, 1, false)));
  return built.emplace(batch, ruvo::testing::Quantize(m.Finish({z}))).first->second;
}

// On a data memory cut down to two small banks the activation's tiles leave
// for external memory and come back; the refilled bytes are the spilled ones.
TEST(SimulatorRoad, SpilledProgramOnSmallDataBanks) {
  const std::string arch = WithDataBanks(kK101, 2, 200);
  for (const int32_t batch : {1, 2}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const ir::Module& model = LongLivedActivation(batch);
    const std::string config = "target: Simulator\nmode: Fast\n" + kTiles;
    const auto low = CompileToLow(model, arch, config);
    const SpillCount count = SpillsIn(low);
    EXPECT_GT(count.spills, 0);
    EXPECT_GE(count.fills, count.spills);
    ExpectSameOutputs(model, Compile(model, arch, "target: InterpreterHw\n" + kTiles),
                      CompileToBytestream(low, arch, config));
  }
}

bool Spills(const Bytes& sim) {
  const auto module = ForSim(sim);
  const auto& subs = module.functions.begin()->second.subfunctions;
  return std::any_of(subs.begin(), subs.end(), [](const auto& sub) { return sub.spill_size > 0; });
}

// The spilling program's artefact does not depend on how many workers
// schedule its subgraphs and optimise their pieces.
TEST(SimulatorRoad, SpilledProgramIsTheSameForEveryWorkerCount) {
  const ir::Module& model = LongLivedActivation(1);
  const std::string arch = WithDataBanks(kK101, 2, 200);
  const std::string config = "target: Simulator\n" + kTiles +
                             "scheduler_config:\n  mode: Slow\n  partitions: 2\n  pre_scheduling_iterations: 10\n"
                             "  main_scheduling_iterations: 1\n";
  const Bytes one = Compile(model, arch, config + "compiler_workers: 1\n");
  EXPECT_TRUE(Spills(one));
  for (const char* workers : {"2", "8"}) {
    EXPECT_EQ(Compile(model, arch, config + "compiler_workers: " + workers + "\n"), one) << workers;
  }
}

// The optimised schedule simulates no slower than the first one.
TEST(SimulatorRoad, SlowModeRunsNoLongerThanFastMode) {
  const ir::Module model = testing::ConvReluChain(2);
  const std::string fast = "target: Simulator\n" + kTiles + "mode: Fast\n";
  const std::string slow = "target: Simulator\n" + kTiles +
                           "scheduler_config:\n  mode: Slow\n  pre_scheduling_iterations: 100\n"
                           "  main_scheduling_iterations: 100\n";
  const auto inputs = Inputs(model.functions.begin()->second);
  const struct Run first = Execute(Compile(model, kK101, fast), model, inputs);
  const struct Run optimised = Execute(Compile(model, kK101, slow), model, inputs);
  EXPECT_GT(optimised.cycles, 0);
  EXPECT_LE(optimised.cycles, first.cycles);
  ASSERT_EQ(optimised.outputs.size(), first.outputs.size());
  for (size_t k = 0; k < first.outputs.size(); ++k) EXPECT_TRUE(SameBytes(optimised.outputs[k], first.outputs[k])) << k;
}

}  // namespace
}  // namespace ruvo::compile

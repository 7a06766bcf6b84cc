// Quantized models compiled for the cycle simulator give the bytes the
// hardware interpreter gives, on both instruction sets.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "hv_compile.h"
#include "hv_execute.h"
#include "hv_pass_to_ip.h"
#include "rvyn_arch.h"
#include "support/accelerator_models.h"
#include "support/quantized_zoo.h"
#include "support/road_check.h"
#include "support/temp_dir.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::Bytes;
using ruvo::testing::Execute;
using ruvo::testing::ExpectSameAsInterpreter;
using ruvo::testing::ExpectSameOutputs;
using ruvo::testing::Inputs;
using ruvo::testing::kK101;
using ruvo::testing::kOlvet1;
using ruvo::testing::kTiles;
using ruvo::testing::SameBytes;

const std::string kK106 = "arch: VYNK106L0001";

TEST(SimulatorRoad, ConvReluChain) {
  for (const std::string& arch : {kK101, kOlvet1}) {
    SCOPED_TRACE(arch);
    ExpectSameAsInterpreter(testing::ConvReluChain(2), arch, "");
  }
}

struct ZooCase {
  const char* name;
  ir::Module (*build)();
  bool on_olvet1 = true;
};

using ruvo::testing::FloatModel;

ir::Module Single(ir::Tensor (*layer)(FloatModel&, const ir::Tensor&), int32_t channels = 16) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, channels, 12, 12});
  return ruvo::testing::Quantize(m.Finish({layer(m, x)}));
}

// A 6 x 6 map: what one 8 x 8 tile holds whole, for the layers that need
// all of it.
ir::Module OnSmallMap(ir::Tensor (*layer)(FloatModel&, const ir::Tensor&)) {
  FloatModel m;
  const ir::Tensor x = m.Input({1, 16, 6, 6});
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
    // A transposed convolution reads a signed map with zero point 0, which a
    // layer before it writes; vyn only. Padding 1 crops the output to 11 x 11.
    {"transposed conv 2x2 s2", [] { return OnSmallMap([](FloatModel& m, const ir::Tensor& x) { return m.TransConv(m.Conv(x, 16, 3), 16, 2, 2, 0); }); }, false},
    {"transposed conv 3x3 s2 p1", [] { return OnSmallMap([](FloatModel& m, const ir::Tensor& x) { return m.TransConv(m.Conv(x, 16, 3), 16, 3, 2, 1); }); }, false},
    {"global average pooling", [] { return OnSmallMap([](FloatModel& m, const ir::Tensor& x) { return m.GlobalAvgPool(m.Conv(x, 16, 3)); }); }},
    {"3-channel input", [] { return Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(x, 16, 3); }, 3); }},
};

TEST(SimulatorRoad, QuantizedZooOnEveryInstructionSet) {
  const char* only = std::getenv("RUVO_ZOO_CASE");
  for (const ZooCase& c : kZoo) {
    if (only != nullptr && std::string(only) != c.name) continue;
    const ir::Module model = c.build();
    for (const std::string& arch : {kK101, kK106, kOlvet1}) {
      if (arch == kOlvet1 && !c.on_olvet1) continue;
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

// The preset's parameters written out key by key, those named in `replaced`
// with the values given there.
std::string ExplicitKeys(const std::string& preset, const std::map<std::string, std::string>& replaced) {
  std::string text = "arch: none\n";
  for (const char* key :
       {"data_mem_banks", "data_mem_bank_size", "channels", "a_width", "acc_width", "w_width", "weight_mem_banks",
        "weight_mem_bank_size", "acc_mem_bank_size", "max_tile_height", "max_tile_width", "max_kernel_side",
        "max_pad", "max_stride", "max_pool_window_side", "max_image_width", "max_data_buffer_size",
        "max_weight_buffer_size", "max_weight_count", "axi_data_width", "convolution_unit_count",
        "depthwise_conv_unit_count", "act_unit_count", "tile_load_unit_count", "tile_store_unit_count",
        "weight_load_unit_count", "data_row_merge", "num_data_targets", "reduction_chain_length"}) {
    const auto given = replaced.find(key);
    text += std::string(key) + ": " +
            (given != replaced.end() ? given->second : QueryArchParameter(preset, key).value()) + "\n";
  }
  return text;
}

std::string WithDataBanks(const std::string& preset, int32_t banks, int32_t bank_size) {
  return ExplicitKeys(preset, {{"data_mem_banks", std::to_string(banks)},
                               {"data_mem_bank_size", std::to_string(bank_size)}});
}

// Unit counts that no act unit count divides: each act unit's accumulator
// region holds the banks of (convolution + depthwise units) x 2 / act units,
// and every unit the compiler uses writes inside its act unit's region. A
// bank size that is no power of two puts the regions' banks off the
// multiples of a region's bank count.
TEST(SimulatorRoad, ConvUnitsNotAMultipleOfActUnits) {
  struct Case {
    const char* convs;
    const char* depthwise;
    const char* acts;
    const char* acc_bank_size;
    ir::Module model;
  };
  const ir::Module depthwise_then_conv =
      Single([](FloatModel& m, const ir::Tensor& x) { return m.Conv(m.Conv(x, 16, 3, 1, 1, 1, 16), 16, 3); });
  const Case kCases[] = {
      {"3", "0", "2", "512", testing::ConvReluChain(3)},
      {"5", "0", "2", "512", ConvChain(1)},
      {"3", "2", "2", "512", depthwise_then_conv},
      {"4", "0", "3", "384", Single([](FloatModel& m, const ir::Tensor& x) {
         return m.Concat({m.Conv(x, 16, 3), m.Conv(x, 16, 1), m.Conv(x, 16, 3, 1, 1, 1, 1, false)});
       })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.convs) + " convolution, " + c.depthwise + " depthwise, " + c.acts +
                 " act units, accumulator banks of " + c.acc_bank_size);
    const std::string arch = ExplicitKeys(kK101, {{"convolution_unit_count", c.convs},
                                                  {"depthwise_conv_unit_count", c.depthwise},
                                                  {"act_unit_count", c.acts},
                                                  {"acc_mem_bank_size", c.acc_bank_size}});
    try {
      ExpectSameAsInterpreter(c.model, arch, "");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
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

// Each spill slot of the placement lies in the external bank; the spills
// store at the slots' places, from one base, in channel-deep pixels; and the
// artefact's spill size reaches to the end of the last slot.
void ExpectSpillsWherePlaced(const FuncLow& low, const Bytes& sim, int32_t channels) {
  const auto module = ForSim(sim);
  const auto& stored = module.functions.begin()->second.subfunctions;
  ASSERT_EQ(stored.size(), low.subfunctions.size());
  for (size_t s = 0; s < low.subfunctions.size(); ++s) {
    SCOPED_TRACE("subgraph " + std::to_string(s));
    const SubFuncLow& sub = low.subfunctions[s];
    std::vector<int64_t> slots;
    int64_t end = 0;
    for (const auto& [buf, placed] : sub.buffers) {
      if (!std::holds_alternative<buffer::Buffer<buffer::SPILL>>(buf)) continue;
      EXPECT_EQ(placed.memory, Memory::DDR_DATA_M) << buf;
      EXPECT_GE(placed.offset, 0) << buf;
      EXPECT_LE(int64_t{placed.offset} + placed.size - 1, 2147483646) << buf;
      slots.push_back(int64_t{channels} * placed.offset);
      end = std::max(end, int64_t{channels} * (int64_t{placed.offset} + placed.size));
    }
    std::vector<int64_t> stores;
    for (const auto& synced : sub.code) {
      const auto* store = std::get_if<instructions::StoreTile>(&synced.instruction);
      if (store != nullptr && store->is_spill) stores.push_back(store->bufferAddr);
    }
    ASSERT_EQ(stores.size(), slots.size());
    if (slots.empty()) continue;
    std::sort(slots.begin(), slots.end());
    std::sort(stores.begin(), stores.end());
    EXPECT_EQ(slots.front(), 0);
    const int64_t base = stores.front();
    for (int64_t& store : stores) store -= base;
    EXPECT_EQ(stores, slots);
    EXPECT_EQ(sub.spill_size, end);
    EXPECT_EQ(stored[s].spill_size, end);
  }
}

// On a data memory cut down to two small banks the activation's tiles leave
// for external memory and come back; the refilled bytes are the spilled ones.
TEST(SimulatorRoad, SpilledProgramOnSmallDataBanks) {
  const std::string arch = WithDataBanks(kK101, 2, 160);
  const int32_t channels = std::stoi(QueryArchParameter(kK101, "channels").value());
  for (const int32_t batch : {1, 2}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    const ir::Module& model = LongLivedActivation(batch);
    const std::string config = "target: Simulator\nmode: Fast\n" + kTiles;
    const auto low = CompileToLow(model, arch, config);
    const SpillCount count = SpillsIn(low);
    EXPECT_GT(count.spills, 0);
    EXPECT_GE(count.fills, count.spills);
    const Bytes sim = CompileToBytestream(low, arch, config);
    ExpectSpillsWherePlaced(low.begin()->second, sim, channels);
    ExpectSameOutputs(model, Compile(model, arch, "target: InterpreterHw\n" + kTiles), sim);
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
  // The pieces leave their listings in the working directory.
  const ruvo::testing::TempDir dir;
  const ruvo::testing::InCurrentDirectory in(dir.path());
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
  const ruvo::testing::Run first = Execute(Compile(model, kK101, fast), model, inputs);
  const ruvo::testing::Run optimised = Execute(Compile(model, kK101, slow), model, inputs);
  EXPECT_GT(optimised.cycles, 0);
  EXPECT_LE(optimised.cycles, first.cycles);
  ASSERT_EQ(optimised.outputs.size(), first.outputs.size());
  for (size_t k = 0; k < first.outputs.size(); ++k) EXPECT_TRUE(SameBytes(optimised.outputs[k], first.outputs[k])) << k;
}

// Where the interrupted compile of the test below runs: the parent's
// directory, handed to the re-executed child through the environment.
constexpr const char* kInterruptDir = "RUVO_TEST_INTERRUPT_DIR";

// The checkpoint suffixes per stem ("net_sub_0" -> {"flattened", ...}).
std::map<std::string, std::vector<std::string>> CheckpointsIn(const std::filesystem::path& dir) {
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const size_t at = name.find(".solution.");
    if (at == std::string::npos) continue;
    found[name.substr(0, at)].push_back(name.substr(at + 10));
  }
  for (auto& [stem, suffixes] : found) std::sort(suffixes.begin(), suffixes.end());
  return found;
}

// One Ctrl+C once the pre phase wrote its first checkpoint: the compile ends
// normally with what it has, no main phase runs, and the artefact simulates
// to the hardware interpreter's bytes.
TEST(SimulatorRoadDeathTest, SlowCompileInterruptedInItsPrePhase) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ir::Module model = testing::ConvReluChain(2, 16, 16);
  const std::string config = "target: Simulator\n" + kTiles +
                             "scheduler_config:\n  mode: Slow\n  partitions: 2\n"
                             "  pre_scheduling_iterations: 1000000\n  save_solution: all\n";
  std::optional<ruvo::testing::TempDir> own;
  std::filesystem::path dir;
  if (const char* given = std::getenv(kInterruptDir)) {
    dir = given;
  } else {
    own.emplace();
    dir = own->path();
    setenv(kInterruptDir, dir.c_str(), 1);
  }
  EXPECT_EXIT(
      {
        std::filesystem::current_path(dir);
        std::thread([] {
          for (int waited = 0; !std::filesystem::exists("net_sub_0.solution.pre01000"); ++waited) {
            if (waited == 30000) _exit(3);  // five minutes without a checkpoint
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          kill(getpid(), SIGINT);
        }).detach();
        const Bytes artefact = Compile(model, kK101, config);
        std::ofstream("artefact", std::ios::binary)
            .write(reinterpret_cast<const char*>(artefact.data()), static_cast<std::streamsize>(artefact.size()));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "Caught SIGINT");
  unsetenv(kInterruptDir);

  const auto checkpoints = CheckpointsIn(dir);
  ASSERT_FALSE(checkpoints.empty());
  for (const auto& [stem, suffixes] : checkpoints) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(stem.find("_partition"), std::string::npos);
    EXPECT_EQ(stem.find("_merged"), std::string::npos);
    // initial, flattened, then pre01000 .. pre0k000 without a gap.
    std::vector<std::string> pre;
    for (const std::string& s : suffixes) {
      if (s == "initial" || s == "flattened") continue;
      pre.push_back(s);
    }
    for (size_t k = 0; k < pre.size(); ++k) {
      char want[16];
      std::snprintf(want, sizeof want, "pre%05zu", (k + 1) * 1000);
      EXPECT_EQ(pre[k], want);
    }
  }
  EXPECT_FALSE(checkpoints.at("net_sub_0").empty());

  std::ifstream in(dir / "artefact", std::ios::binary);
  const Bytes sim((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(sim.empty());
  ExpectSameOutputs(model, Compile(model, kK101, "target: InterpreterHw\n" + kTiles), sim);
}

}  // namespace
}  // namespace ruvo::compile

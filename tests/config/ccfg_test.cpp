/*
 * Pins down how a CCfg is read from YAML text, what it refuses and how it prints. Tests hand a
 * text to CCfg::FromString, which ends in one of three ways: a filled config, an empty optional
 * when the text is no map, or an exception. The exceptions are std::invalid_argument for a missing
 * mandatory option or an unknown name, and yaml-cpp's own types for text that does not parse or
 * convert. Results are checked through typed casts and through ToString, where a trailing " *"
 * marks an option the text has set. The last test frees a config and then uses its copies.
 */
#include "config/ccfg.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace ruvo::compile {
namespace {

// The order is part of the expected text: options by name, then the nested map, indented by two
// more spaces. No line ends in " *", since nothing has been read. 2147483647 is the largest 32-bit
// int, so those limits start out as high as an int goes.
const char kDefaultPrintout[] =
    "RUVO Compiler Config {\n"
    "  batch_cutting_factor = 1\n"
    "  compiler_workers = 1\n"
    "  dump_instr_label = false\n"
    "  dump_instr_path = ''\n"
    "  dump_ir = false\n"
    "  manual_sg_merge_map = ''\n"
    "  max_acc_tile_height = 2147483647\n"
    "  max_acc_tile_width = 2147483647\n"
    "  max_tile_height = 2147483647\n"
    "  max_tile_width = 2147483647\n"
    "  sim_freq_mhz = 800\n"
    "  target = Simulator\n"
    "  use_legacy_sg_cutting = false\n"
    "  use_small_acc_mem = false\n"
    "  verilator_sim_arch = None\n"
    "  scheduler_config {\n"
    "    batch_interleave = 0\n"
    "    consider_allocation = false\n"
    "    debug_sub_idx = 2147483647\n"
    "    initial_duplicates = false\n"
    "    initial_schedule = false\n"
    "    load_solution = ''\n"
    "    main_scheduling_iterations = 32000\n"
    "    max_data_duplication = 2147483647\n"
    "    mode = Fast\n"
    "    partitions = 1\n"
    "    pre_scheduling_iterations = 8000\n"
    "    prefer_act_setup_overlap = false\n"
    "    progress_bars = false\n"
    "    save_solution = ''\n"
    "    shared_data_mode = false\n"
    "    shared_weight_mode = false\n"
    "    wide_input_mode = false\n"
    "    wide_kernel_mode = false\n"
    "  }\n"
    "}\n";

// The two limits without which FromString refuses a map. The closing newline matters, because
// tests append further keys directly: without it the next key would join the line of
// max_tile_width.
const std::string kTiles = "max_tile_height: 32\nmax_tile_width: 16\n";

// The message of the std::invalid_argument that FromString throws; empty when it reads.
std::string Refusal(const std::string& text) {
  // yaml-cpp's exceptions do not derive from std::invalid_argument, so they pass through here and
  // fail the calling test instead of being taken for a refusal.
  try {
    CCfg::FromString(text);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

TEST(CCfg, DefaultPrintout) { EXPECT_EQ(CCfg().ToString(0), kDefaultPrintout); }

TEST(CCfg, DefaultValues) {
  const CCfg cfg;
  EXPECT_EQ(static_cast<int>(cfg.max_tile_height), 2147483647);
  EXPECT_EQ(static_cast<ExecutionTarget>(cfg.target), ExecutionTarget::Simulator);
  EXPECT_EQ(static_cast<unsigned int>(cfg.compiler_workers), 1u);
  EXPECT_EQ(static_cast<unsigned int>(cfg.scheduler_config.pre_scheduling_iterations), 8000u);
  EXPECT_EQ(static_cast<Mode>(cfg.scheduler_config.mode), Mode::Fast);
}

TEST(CCfg, FullTextPrintsEverySetOption) {
  // Several entries cover an edge. max_tile_height repeats its default and is still marked as set;
  // 0x20 is read as hexadecimal, 2 * 16 = 32; manual_sg_merge_map keeps 12 as text and prints it
  // in quotes. max_data_duplication belongs to the scheduler map, so at the top level it changes
  // nothing and prints unmarked below. unknown_key is passed over without an error.
  const std::optional<CCfg> cfg = CCfg::FromString(
      "target: Simulator:K040\n"
      "max_tile_height: 2147483647\n"
      "max_tile_width: 0x20\n"
      "max_acc_tile_height: 8\n"
      "max_acc_tile_width: 8\n"
      "use_small_acc_mem: true\n"
      "sim_freq_mhz: 1000\n"
      "dump_ir: true\n"
      "dump_instr_path: out/dir\n"
      "compiler_workers: 0\n"
      "manual_sg_merge_map: 12\n"
      "batch_cutting_factor: 2\n"
      "max_data_duplication: 5\n"
      "scheduler_config:\n"
      "  mode: Slow\n"
      "  partitions: -3\n"
      "  save_solution: best\n"
      "  progress_bars: true\n"
      "  unknown_key: 1\n");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->ToString(0),
            "RUVO Compiler Config {\n"
            "  batch_cutting_factor = 2 *\n"
            "  compiler_workers = 0 *\n"
            "  dump_instr_label = false\n"
            "  dump_instr_path = 'out/dir' *\n"
            "  dump_ir = true *\n"
            "  manual_sg_merge_map = '12' *\n"
            "  max_acc_tile_height = 8 *\n"
            "  max_acc_tile_width = 8 *\n"
            "  max_tile_height = 2147483647 *\n"
            "  max_tile_width = 32 *\n"
            "  sim_freq_mhz = 1000 *\n"
            "  target = VerilatorSimulator *\n"
            "  use_legacy_sg_cutting = false\n"
            "  use_small_acc_mem = true *\n"
            "  verilator_sim_arch = K040 *\n"
            "  scheduler_config {\n"
            "    batch_interleave = 0\n"
            "    consider_allocation = false\n"
            "    debug_sub_idx = 2147483647\n"
            "    initial_duplicates = false\n"
            "    initial_schedule = false\n"
            "    load_solution = ''\n"
            "    main_scheduling_iterations = 32000\n"
            "    max_data_duplication = 2147483647\n"
            "    mode = Slow *\n"
            "    partitions = -3 *\n"
            "    pre_scheduling_iterations = 8000\n"
            "    prefer_act_setup_overlap = false\n"
            "    progress_bars = true *\n"
            "    save_solution = 'best' *\n"
            "    shared_data_mode = false\n"
            "    shared_weight_mode = false\n"
            "    wide_input_mode = false\n"
            "    wide_kernel_mode = false\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(static_cast<ExecutionTarget>(cfg->target), ExecutionTarget::VerilatorSimulator);
  EXPECT_EQ(static_cast<VerilatorSimulationArch>(cfg->verilator_sim_arch), VerilatorSimulationArch::K040);
  EXPECT_EQ(static_cast<int>(cfg->scheduler_config.partitions), -3);
}

TEST(CCfg, TargetTexts) {
  struct Case {
    const char* text;
    ExecutionTarget target;
    VerilatorSimulationArch model;
  };
  // IP wins over a simulator named in the same text, and the model is dropped. A quoted empty
  // string is a value and selects Interpreter, while a bare "target:" is null and throws, as
  // ConversionFailuresPropagate shows. With no model after a colon, VerilatorSimulator gets
  // Custom.
  const Case cases[] = {
      {"IP", ExecutionTarget::IP, VerilatorSimulationArch::None},
      {"IP Simulator:K010", ExecutionTarget::IP, VerilatorSimulationArch::None},
      {"''", ExecutionTarget::Interpreter, VerilatorSimulationArch::None},
      {"VerilatorSimulator", ExecutionTarget::VerilatorSimulator, VerilatorSimulationArch::Custom},
      {"Simulator:T060", ExecutionTarget::VerilatorSimulator, VerilatorSimulationArch::T060},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<CCfg> cfg = CCfg::FromString(kTiles + "target: " + c.text);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(static_cast<ExecutionTarget>(cfg->target), c.target);
    EXPECT_EQ(static_cast<VerilatorSimulationArch>(cfg->verilator_sim_arch), c.model);
  }
}

TEST(CCfg, Refusals) {
  struct Case {
    std::string text;
    const char* message;
  };
  // The rows fix the order of the checks: tile height, tile width, then the accumulator height and
  // width, which are asked for once use_small_acc_mem is true. The misspelt max_tile_hieght is not
  // reported itself; it is ignored, and the missing max_tile_height is what gets refused. Names
  // are case-sensitive, hence simulator and slow fail.
  const Case cases[] = {
      {"target: IP", "Mandatory config option max_tile_height has not been set."},
      {"max_tile_height: 4", "Mandatory config option max_tile_width has not been set."},
      {"max_tile_hieght: 4\nmax_tile_width: 4", "Mandatory config option max_tile_height has not been set."},
      {kTiles + "use_small_acc_mem: true", "Mandatory config option max_acc_tile_height has not been set."},
      {kTiles + "use_small_acc_mem: true\nmax_acc_tile_height: 4",
       "Mandatory config option max_acc_tile_width has not been set."},
      {kTiles + "target: Empty", "Incorrect target Empty"},
      {kTiles + "target: simulator", "Incorrect target simulator"},
      {kTiles + "scheduler_config:\n  mode: slow", "incorrect mode_string: slow"},
      // The target is read before the mandatory checks.
      {"target: Empty", "Incorrect target Empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Refusal(c.text), c.message);
  }
}

TEST(CCfg, AcceptedWithoutAccumulatorLimitsUnlessSmallAccMem) {
  const std::optional<CCfg> cfg = CCfg::FromString(kTiles + "use_small_acc_mem: false");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(static_cast<int>(cfg->max_tile_height), 32);
  EXPECT_EQ(static_cast<int>(cfg->max_acc_tile_height), 2147483647);
}

TEST(CCfg, TextThatIsNoMapGivesNothing) {
  // In order: an empty document, a null, a scalar and a sequence. None of them ends in the refusal
  // that a map without the tile limits gets.
  for (const char* text : {"", "~", "IP", "[target, IP]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(CCfg::FromString(text).has_value());
  }
  EXPECT_THROW(CCfg::FromString("target: [IP"), YAML::ParserException);
}

TEST(CCfg, ConversionFailuresPropagate) {
  EXPECT_THROW(CCfg::FromString(kTiles + "use_small_acc_mem: sure"), YAML::TypedBadConversion<bool>);
  EXPECT_THROW(CCfg::FromString(kTiles + "compiler_workers: -1"), YAML::TypedBadConversion<unsigned int>);
  EXPECT_THROW(CCfg::FromString(kTiles + "scheduler_config:\n  pre_scheduling_iterations: -1"),
               YAML::TypedBadConversion<unsigned int>);
  // Looking up a key in a scalar throws in yaml-cpp, unlike a null or a sequence, which the next
  // test shows to keep the defaults.
  EXPECT_THROW(CCfg::FromString(kTiles + "scheduler_config: 3"), YAML::BadSubscript);
  EXPECT_THROW(CCfg::FromString(kTiles + "target:"), YAML::TypedBadConversion<std::string>);
}

TEST(CCfg, SchedulerOptionsOnlyInsideTheirMap) {
  for (const std::string& text : {kTiles + "mode: Slow\npartitions: 4", kTiles + "scheduler_config:",
                                  kTiles + "scheduler_config: [1]"}) {
    SCOPED_TRACE(text);
    const std::optional<CCfg> cfg = CCfg::FromString(text);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->scheduler_config.ToString(2), CCfg().scheduler_config.ToString(2));
  }
  // An empty mode string is accepted as Fast, and the mark shows that it counts as set although
  // the value equals the default.
  const std::optional<CCfg> cfg = CCfg::FromString(kTiles + "scheduler_config:\n  mode: ''");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_NE(cfg->ToString(0).find("    mode = Fast *\n"), std::string::npos);
}

TEST(CCfg, CopiesOutliveTheirSource) {
  auto source = std::make_unique<CCfg>(
      CCfg::FromString(kTiles + "target: Simulator:K010\nscheduler_config:\n  partitions: 3").value());
  const std::string printed = source->ToString(0);
  CCfg copy(*source);
  SchedulerConfig scheduler(source->scheduler_config);
  CCfg moved(std::move(*source));
  // The optional starts out holding a config so that the next line runs CCfg's copy assignment on
  // an existing object.
  std::optional<CCfg> assigned = CCfg();
  *assigned = copy;
  // Freeing the source first means that a copy whose registries still pointed into it would read
  // freed memory in the checks below.
  source.reset();
  EXPECT_EQ(copy.ToString(0), printed);
  EXPECT_EQ(moved.ToString(0), printed);
  EXPECT_EQ(assigned->ToString(0), printed);
  EXPECT_EQ(scheduler.ToString(2), copy.scheduler_config.ToString(2));
  // The copy's registries name its own members.
  copy.ParseYaml(YAML::Load("max_tile_height: 1\nscheduler_config: {partitions: 9}"));
  EXPECT_EQ(static_cast<int>(copy.max_tile_height), 1);
  EXPECT_EQ(static_cast<int>(copy.scheduler_config.partitions), 9);
  EXPECT_EQ(static_cast<int>(moved.scheduler_config.partitions), 3);
}

}  // namespace
}  // namespace ruvo::compile

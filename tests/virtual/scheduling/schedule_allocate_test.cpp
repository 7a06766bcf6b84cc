/*
 * Runs ScheduleAllocate2 on small codes and checks the units, buffers, checkpoint files and
 * progress output that come out. Config turns YAML text into options, Entry supplies the thread
 * pool and the flags, and CheckResult is applied to the results of most runs. The checkpoint tests
 * first enter a temporary directory, because the files are named relative to the working
 * directory. The resume test also needs its runs in order: save, edit the file, load it, then load
 * again with the files removed.
 */
#include "virtual/passes/pass_schedule_2.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread_pool/thread_pool.hpp>
#include <variant>
#include <vector>

#include "config/scheduler_config.h"
#include "support/temp_dir.h"
#include "support/test_arch.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/passes/pass_lower.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/conv_fixture.h"
#include "virtual/scheduling/generated_code.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/result_checker.h"
#include "virtual/scheduling/sequential_allocator.h"
#include "virtual/scheduling/serialize_solution.h"

namespace ruvo::compile {
namespace {

using buffer::XBuf;
using instructions::CodeEmitter;
using instructions::InstrId;
using instructions::VirtualInstruction;
using schedule::ScheduleResult;
using testing::CheckResult;
using testing::Order;
using Code = CodeEmitter<VirtualInstruction>;

// The default "{}" is an empty YAML map, so no option is given.
SchedulerConfig Config(const std::string& yaml = "{}") {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load(yaml));
  return config;
}

// Holds what a run needs besides its inputs: a pool of one thread and the stop and error flags.
// Run does not reset the flags, so whatever one run leaves in them is there for the next run of
// the same Entry.
struct Entry {
  thread_pool::ThreadPool pool{1};
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};

  ScheduleResult Run(const vyn::Arch& arch, const SchedulerConfig& config, const Code& code,
                     schedule::ProgressBars& bars, const std::string& name = "sg") {
    return ScheduleAllocate2(arch, config, code, name, bars, pool, stop, error);
  }
};

// Collects the units of the instructions of kind Record, in the sequence that Order gives. The
// at() throws std::out_of_range if such an instruction has no unit, which fails the calling test.
template <class Record>
std::vector<Unit> UnitsOf(const ScheduleResult& result) {
  std::vector<Unit> units;
  for (const InstrId id : Order(result.code)) {
    if (std::holds_alternative<Record>(result.code(id))) units.push_back(result.unit_of.at(id));
  }
  return units;
}

TEST(ScheduleAllocate2, ConvFixtureUnitsAndLowering) {
  const testing::ConvFixture f;
  schedule::ProgressBars bars;
  Entry entry;
  const SchedulerConfig config = Config();
  const ScheduleResult result = entry.Run(f.arch, config, f.compiled.code, bars);
  CheckResult(f.arch, result);

  for (const Unit& u : UnitsOf<instructions::LoadTile>(result)) {
    EXPECT_EQ(u, (Unit{Module::LOAD_TILE, 0}));
  }
  const std::vector<Unit> weights = UnitsOf<instructions::LoadWeight>(result);
  // At least two loads are needed for the alternation below to reach both weight-load units.
  ASSERT_GE(weights.size(), 2u);
  for (size_t i = 0; i < weights.size(); ++i) {
    // Weight loads take the two units in turn: load 0 goes to unit 0, load 1 to unit 1, load 2 to
    // unit 0 again.
    EXPECT_EQ(weights[i], (Unit{Module::LOAD_WEIGHT, static_cast<int32_t>(i % 2)})) << i;
  }
  for (const Unit& u : UnitsOf<instructions::Convolution>(result)) {
    EXPECT_EQ(u, (Unit{Module::CONVOLUTION, 1}));
  }
  // The expected vector takes its length from the result itself, so an empty list would match; the
  // check after it rules that out.
  EXPECT_EQ(UnitsOf<instructions::StoreTile>(result),
            std::vector<Unit>(UnitsOf<instructions::StoreTile>(result).size(),
                              Unit{Module::STORE_TILE, 0}));
  EXPECT_FALSE(UnitsOf<instructions::StoreTile>(result).empty());

  // The act becomes seven instructions on act unit 0.
  const LoweredCode lowered = PassLower(result.code, {}, result.unit_of, f.arch);
  size_t act_unit = 0;
  for (auto it = lowered.code.begin(); it != lowered.code.end(); ++it) {
    const auto& instr = lowered.code(*it);
    if (std::holds_alternative<instructions::BiasAddSetup>(instr) ||
        std::holds_alternative<instructions::ActivationSetup>(instr) ||
        std::holds_alternative<instructions::RequantizeSetup>(instr) ||
        std::holds_alternative<instructions::RunPipeline>(instr)) {
      EXPECT_EQ(lowered.units.at(*it), (Unit{Module::ACT, 0}));
      ++act_unit;
    }
  }
  // With seven instructions per act the total is a multiple of 7. Zero is one too, hence the
  // second check.
  EXPECT_EQ(act_unit % 7, 0u);
  EXPECT_GT(act_unit, 0u);
}

TEST(ScheduleAllocate2, FirstScheduleAndWideModesGiveSoundResults) {
  const testing::ConvFixture f;
  // A single option is a block mapping as it stands; several options on one line need the braces
  // of a flow mapping.
  for (const char* yaml :
       {"initial_schedule: true", "wide_input_mode: true", "wide_kernel_mode: true",
        "{initial_schedule: true, wide_input_mode: true, shared_weight_mode: true}",
        "{initial_schedule: true, wide_kernel_mode: true, shared_data_mode: true}"}) {
    SCOPED_TRACE(yaml);
    schedule::ProgressBars bars;
    Entry entry;
    const ScheduleResult result = entry.Run(f.arch, Config(yaml), f.compiled.code, bars);
    CheckResult(f.arch, result);
    EXPECT_EQ(result.unit_of.size(), result.code.size());
  }
}

TEST(ScheduleAllocate2, BudgetsBeyondTheIntRangeAreRefusedNamingTheKey) {
  const testing::ConvFixture f;
  for (const char* key : {"pre_scheduling_iterations", "main_scheduling_iterations"}) {
    SCOPED_TRACE(key);
    schedule::ProgressBars bars;
    Entry entry;
    try {
      // 2147483648 is 2^31, one more than a 32-bit int can hold. Each key is given alone, so the
      // message has to name that key and not the other.
      entry.Run(f.arch, Config(std::string("{") + key + ": 2147483648}"), f.compiled.code, bars);
      ADD_FAILURE() << "ran";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("scheduler_config ") + key + " 2147483648 is above 2147483647");
    }
    // The largest int is a budget like any other; the fast mode spends none.
    EXPECT_NO_THROW(
        entry.Run(f.arch, Config(std::string("{") + key + ": 2147483647}"), f.compiled.code, bars));
  }
}

// The checkpoint suffixes ("initial", "pre01000", "00100", ...) of the files
// <stem>.solution.* in the working directory, sorted.
std::vector<std::string> Checkpoints(const std::string& stem) {
  // The text after the stem keeps the runs apart: "sg.solution." does not match
  // "sg_partition0.solution.01000", so the partitions' files are not counted as those of sg.
  const std::string prefix = stem + ".solution.";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(name.substr(prefix.size()));
  }
  // A directory iterator gives no particular order, and the callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// A main phase may end after any chunk without gain.
void ExpectChunkPrefix(const std::vector<std::string>& got, const std::vector<std::string>& chunks) {
  // These two checks also guard the last line: begin() + got.size() would run past the end if got
  // were longer than chunks. Against 01000, 02000, 03000 a list of 01000 alone passes, while 02000
  // alone fails.
  ASSERT_FALSE(got.empty());
  ASSERT_LE(got.size(), chunks.size());
  EXPECT_EQ(got, std::vector<std::string>(chunks.begin(), chunks.begin() + got.size()));
}

TEST(ScheduleAllocate2, SlowModeCheckpointsFollowThePartitionsOption) {
  const testing::ConvFixture f;
  const std::vector<std::string> first = {"flattened", "initial"};
  // Adds the two names that the first phases write and sorts, because Checkpoints returns its
  // names sorted.
  const auto with_first = [&first](std::vector<std::string> names) {
    names.insert(names.end(), first.begin(), first.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    const char* options;
    int pieces;  // 0: no parallel run
  };
  // Values of 1, 0 and -3 for partitions all give no parallel run. Asking for 4 gives a single
  // piece on this fixture, so the number of pieces is not simply the option's value.
  const Case kCases[] = {
      {"partitions: 1\npre_scheduling_iterations: 8000\nmain_scheduling_iterations: 2500", 0},
      {"partitions: 0\nmain_scheduling_iterations: 4000", 0},
      {"partitions: -3\nmain_scheduling_iterations: 4000", 0},
      {"partitions: 4\npre_scheduling_iterations: 2500\nmain_scheduling_iterations: 4000", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.options);
    // Each case gets its own directory, so checkpoints of an earlier case are not listed again.
    // The object that enters the directory is declared after it and is therefore destroyed before
    // it.
    const ruvo::testing::TempDir dir;
    const ruvo::testing::InCurrentDirectory in(dir.path());
    schedule::ProgressBars bars;
    Entry entry;
    // The options are appended as further lines of a block mapping, so they must not be written in
    // braces.
    const std::string yaml = std::string("mode: Slow\nsave_solution: all\n") + c.options;
    CheckResult(f.arch, entry.Run(f.arch, Config(yaml), f.compiled.code, bars));
    if (c.pieces == 0) {
      std::vector<std::string> main = Checkpoints("sg");
      // Digits sort before letters, so the numbered checkpoints come first and "flattened" and
      // "initial" are the last two names. Cutting these off leaves the chunks of the main phase.
      EXPECT_EQ(std::vector<std::string>(main.end() - 2, main.end()), first);
      main.resize(main.size() - 2);
      if (std::string(c.options).find("2500") != std::string::npos) {
        // Checkpoints fall every 1000 iterations and at the end of the budget, so 2500 gives
        // 01000, 02000 and 02500. The pre-scheduling budget of 8000 in this case must leave no
        // file, since a "pre" name would not match the list.
        ExpectChunkPrefix(main, {"01000", "02000", "02500"});
      } else {
        EXPECT_EQ(main, std::vector<std::string>{"01000"});
      }
      EXPECT_FALSE(std::filesystem::exists("sg_partition0.code"));
      continue;
    }
    // The pre-scheduling budget of 2500 ends in a short chunk too: pre01000, pre02000, pre02500.
    // The chunks of 1000 in the main phase are saved under the partition's name instead of sg.
    EXPECT_EQ(Checkpoints("sg"), with_first({"00100", "pre01000", "pre02000", "pre02500"}));
    for (int k = 0; k < c.pieces; ++k) {
      EXPECT_TRUE(std::filesystem::exists("sg_partition" + std::to_string(k) + ".code"));
      ExpectChunkPrefix(Checkpoints("sg_partition" + std::to_string(k)),
                        {"01000", "02000", "03000", "04000"});
    }
    // Pieces are numbered from 0, so the index equal to their number must not exist.
    EXPECT_FALSE(std::filesystem::exists("sg_partition" + std::to_string(c.pieces) + ".code"));
    EXPECT_EQ(Checkpoints("sg_merged"), std::vector<std::string>{"01000"});
  }
}

TEST(ScheduleAllocate2, FastModeShowsOnlyTheAllocationBar) {
  const testing::ConvFixture f;
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    schedule::ProgressBars bars;
    Entry entry;
    ::testing::internal::CaptureStdout();
    const ScheduleResult result =
        entry.Run(f.arch, Config(on ? "progress_bars: true" : "{}"), f.compiled.code, bars, "conv");
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!on) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(bars.size(), 0u);
      continue;
    }
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0].prefix(), "conv allocation ");
    const std::string n = std::to_string(bars[0].progress());
    EXPECT_EQ(bars[0].max_progress(), bars[0].progress());
    EXPECT_GT(bars[0].progress(), 0u);
    EXPECT_EQ(out.rfind("conv allocation [", 0), 0u) << out;
    EXPECT_NE(out.find("] 100% ["), std::string::npos) << out;
    // The output ends with the count twice, a slash and a newline, hence twice the length of n
    // plus 2. For n = "12" that is the six characters of "12/12" and the newline.
    EXPECT_EQ(out.substr(out.size() - n.size() * 2 - 2), n + "/" + n + "\n") << out;
  }
}

// Generated codes of a few super convolutions each, half their act results
// read by nobody: roomy banks always place everything, banks of a few tiles
// place everything (cutting buffers out where needed) or refuse with the
// allocator's message.
TEST(ScheduleAllocate2, GeneratedCodesKeepTheRules) {
  const vyn::Arch roomy = vyn::testing_arch::SmallArch({4, 0, 2, 2, 1, 2});
  vyn::Arch small = roomy;
  // Only the bank sizes differ from roomy. The code is generated for roomy and run on both, so the
  // unit counts it was made for hold in both runs.
  small.data_mem_bank_size = 256;
  small.weight_mem_bank_size = 128;
  const SchedulerConfig config = Config();
  int failed = 0;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    const testing::SolutionBuilder b = testing::GenerateCode(roomy, 40, seed);
    // roomy is const and small is not, so without the cast the list would hold two pointer types
    // and its element type could not be deduced.
    for (const vyn::Arch* arch : {&roomy, static_cast<const vyn::Arch*>(&small)}) {
      SCOPED_TRACE(std::to_string(seed) + (arch == &roomy ? " roomy" : " small"));
      schedule::ProgressBars bars;
      Entry entry;
      try {
        const ScheduleResult result = entry.Run(*arch, config, b.code, bars);
        if (arch == &roomy) {
          EXPECT_EQ(result.code.size(), b.code.size());
        } else {
          // Cutting a buffer out may add instructions, so the code can grow here but must not
          // shrink.
          EXPECT_GE(result.code.size(), b.code.size());
        }
        CheckResult(*arch, result);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(arch, &small) << e.what();
        EXPECT_EQ(std::string(e.what()).rfind("Failed to allocate ", 0), 0u) << e.what();
        ++failed;
      }
    }
  }
  // Each of the eight seeds runs once on the small banks, so this asks that at least one of them
  // is placed. Without it the test would pass even if the small banks refused everything.
  EXPECT_LT(failed, 8);
}

// Checkpoints of the first phases: saving up to the flattened solution
// writes those two files only; a flattened file that moves a tile load to
// the other tile-load unit is what the run continues from; without the file
// the phase computes its own.
TEST(ScheduleAllocate2, FlattenedCheckpointIsWrittenAndResumedFrom) {
  const testing::ConvFixture f = testing::WideConvFixture();
  // The edit below moves a load from tile-load unit 0 to unit 1, so the architecture must have
  // both.
  ASSERT_EQ(f.arch.tile_load_unit_count, 2);
  const ruvo::testing::TempDir dir;
  const ruvo::testing::InCurrentDirectory here(dir.path());

  schedule::ProgressBars bars;
  Entry saving;
  const ScheduleResult computed =
      saving.Run(f.arch, Config("save_solution: flattened"), f.compiled.code, bars, "net");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"net.solution.flattened", "net.solution.initial"}));

  // A tile load the computed run put on unit 0.
  InstrId moved{0};
  for (const InstrId id : Order(computed.code)) {
    if (std::holds_alternative<instructions::LoadTile>(computed.code(id)) &&
        computed.unit_of.at(id) == Unit{Module::LOAD_TILE, 0}) {
      moved = id;
      break;
    }
  }
  // moved keeps its starting value if no tile load is on unit 0, and there would be nothing to
  // edit.
  ASSERT_NE(moved, InstrId{0});
  schedule::Solution edited = schedule::LoadSolution("net.solution.flattened");
  // The saved file has to agree with the computed result before the edit; otherwise unit 1 in the
  // resumed run would not show that the file was used.
  ASSERT_EQ(edited.non_conv_unit_of.find(moved)->second, (Unit{Module::LOAD_TILE, 0}));
  edited.non_conv_unit_of[moved] = Unit{Module::LOAD_TILE, 1};
  schedule::SaveSolution(edited, "net.solution.flattened");

  const SchedulerConfig loading = Config("load_solution: flattened");
  Entry resumed;
  const ScheduleResult from_file = resumed.Run(f.arch, loading, f.compiled.code, bars, "net");
  // The computed run put this load on unit 0, so unit 1 can only come from the edited file.
  EXPECT_EQ(from_file.unit_of.at(moved), (Unit{Module::LOAD_TILE, 1}));
  CheckResult(f.arch, from_file);

  // Both files go, so the same load option now finds nothing to continue from. The equal units and
  // buffers below also need the scheduler to give the same result for the same input each time.
  std::filesystem::remove("net.solution.flattened");
  std::filesystem::remove("net.solution.initial");
  Entry recomputed;
  const ScheduleResult again = recomputed.Run(f.arch, loading, f.compiled.code, bars, "net");
  EXPECT_EQ(again.unit_of, computed.unit_of);
  EXPECT_EQ(again.buffers, computed.buffers);
}

}  // namespace
}  // namespace ruvo::compile

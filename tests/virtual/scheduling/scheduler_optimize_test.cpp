#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/optimization_aborted.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/tiny_chain_fixture.h"
#include "virtual/virtual_code_builders.h"

namespace ruvo::compile::schedule {
namespace {

using compile::testing::SchedulerRig;
using compile::testing::TinyChain;
using compile::testing::TinyChainArch;
using ruvo::testing::InCurrentDirectory;
using ruvo::testing::TempDir;

// The file names in the working directory, sorted.
std::vector<std::string> Files() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Engine outputs between two states of one engine; -1 beyond 100000.
int OutputsBetween(std::mt19937_64 before, const std::mt19937_64& after) {
  for (int used = 0; used <= 100000; ++used, before()) {
    if (before == after) return used;
  }
  return -1;
}

// Checkpoints are written to the working directory.
struct Scratch {
  TempDir dir;
  InCurrentDirectory in{dir.path()};
};

// The tiny chain under a scheduler named "sg" and a partition of the whole
// code holding the flattened first solution. Every kind has one unit, so no
// move can make it faster.
struct OptimizeRig {
  explicit OptimizeRig(const char* options = "{}",
                       const Scheduler::Code& code = TinyChain().code.get())
      : rig(code, TinyChainArch(), options, "sg") {
    Scheduler& s = *rig;
    partition = std::make_unique<Partition>(s.code(), s.name(), s.arch(), s.config(),
                                            s.instance_id_gen(), s.super_convs(),
                                            s.super_conv_groups(), s.comp_traits(), s.random());
    partition->solution() = s.FlattenSolution(s.InitialSolution());
    engine_before = s.random().engine();
  }

  void Run(int pre, int main) { rig->OptimizePartition(*partition, pre, main, stop, error); }
  // Outputs the scheduler's own source gave since the rig was built.
  int PreDraws() { return OutputsBetween(engine_before, rig->random().engine()); }

  SchedulerRig rig;
  std::unique_ptr<Partition> partition;
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};
  std::mt19937_64 engine_before;
};

TEST(OptimizePartition, ChunksAreCheckpointsAndAChunkWithoutGainEndsTheMainPhase) {
  const Scratch scratch;
  OptimizeRig f("{progress_bars: true, save_solution: all}");
  ::testing::internal::CaptureStdout();
  f.Run(2500, 32000);
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(Files(), (std::vector<std::string>{"sg.solution.01000", "sg.solution.pre01000",
                                               "sg.solution.pre02000", "sg.solution.pre02500"}));
  // One output of the scheduler's source per pre move: three candidates.
  EXPECT_EQ(f.PreDraws(), 2500);
  ProgressBars& bars = f.rig.bars;
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[0].prefix(), "sg pre scheduling ");
  EXPECT_EQ(bars[0].max_progress(), 2500u);
  EXPECT_EQ(bars[0].progress(), 2500u);
  EXPECT_EQ(bars[1].prefix(), "sg scheduling ");
  EXPECT_EQ(bars[1].max_progress(), 32000u);
  EXPECT_EQ(bars[1].progress(), 1000u);
  const std::string cost = std::to_string(f.partition->EstimatedTime());
  const std::string line = bars[1].Line(false);
  EXPECT_EQ(line.substr(line.size() - cost.size() - 11), cost + " 1000/32000") << line;
  EXPECT_FALSE(bars[1].show_percentage());
  for (uint64_t i = 0; i < 2; ++i) EXPECT_TRUE(bars[i].is_completed()) << i;
}

TEST(OptimizePartition, AStopBeforeTheFirstChunkOnlyShowsTheBars) {
  struct Case {
    bool stop;
    int pre;
    int main;
  };
  const Case kCases[] = {{true, 2500, 4000}, {false, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pre);
    const Scratch scratch;
    OptimizeRig f("{progress_bars: true, save_solution: all}");
    f.stop = c.stop;
    ::testing::internal::CaptureStdout();
    f.Run(c.pre, c.main);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(Files(), std::vector<std::string>{});
    EXPECT_EQ(f.PreDraws(), 0);
    ProgressBars& bars = f.rig.bars;
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[0].max_progress(), static_cast<uint64_t>(c.pre));
    EXPECT_EQ(bars[1].max_progress(), static_cast<uint64_t>(c.main));
    for (uint64_t i = 0; i < 2; ++i) {
      EXPECT_TRUE(bars[i].is_completed()) << i;
      EXPECT_EQ(bars[i].progress(), 0u) << i;
    }
  }
}

TEST(OptimizePartition, TheErrorFlagAbortsTheNextIterationOfEitherPhase) {
  struct Case {
    int pre;
    int main;
    bool aborts;
  };
  const Case kCases[] = {{5, 0, true}, {0, 5, true}, {0, 0, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.pre << " " << c.main);
    const Scratch scratch;
    OptimizeRig f("{save_solution: all}");
    f.error = true;
    if (!c.aborts) {
      EXPECT_NO_THROW(f.Run(c.pre, c.main));
      continue;
    }
    try {
      f.Run(c.pre, c.main);
      ADD_FAILURE() << "ran";
    } catch (const OptimizationAborted& e) {
      EXPECT_STREQ(e.what(), "aborted because of error in other thread");
    }
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
}

TEST(OptimizePartition, LoadedPreChunksAreReadAndTheRestComputed) {
  const Scratch scratch;
  OptimizeRig("{save_solution: all}").Run(3000, 0);

  OptimizeRig f("{load_solution: pre03000, save_solution: all}");
  f.Run(4000, 0);
  EXPECT_EQ(f.PreDraws(), 1000);
  EXPECT_TRUE(std::filesystem::exists("sg.solution.pre04000"));

  // A damaged chunk is refused naming its file.
  std::ofstream("sg.solution.pre02000") << "damaged";
  OptimizeRig damaged("{load_solution: all}");
  try {
    damaged.Run(4000, 0);
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("sg.solution.pre02000"), std::string::npos) << e.what();
  }
}

// Nothing but loads: no instruction can be moved, which ends the pre phase.
TEST(OptimizePartition, APartitionOfLoadsOnlyEndsThePrePhase) {
  compile::testing::CodeBuilder loads;
  loads.Add(compile::testing::LoadTileInto(compile::testing::D(0, 1)), compile::testing::Id(0, 1))
      .Add(compile::testing::LoadTileInto(compile::testing::D(0, 2)), compile::testing::Id(0, 2));
  const Scratch scratch;
  OptimizeRig f("{save_solution: all}", loads.get());
  EXPECT_NO_THROW(f.Run(5000, 0));
  EXPECT_EQ(f.PreDraws(), 0);
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ruvo::compile::schedule

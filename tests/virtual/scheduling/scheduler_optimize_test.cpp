#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "support/virtual_code_builders.h"
#include "virtual/scheduling/code_builder.h"
#include "virtual/scheduling/optimization_aborted.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/scheduler_fixture.h"
#include "virtual/scheduling/tiny_chain_fixture.h"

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
    partition = std::make_unique<Partition>(
        s.code(), s.name(), s.arch(), s.config(), s.run_state().instance_id_gen, s.super_convs(),
        s.super_conv_groups(), s.comp_traits(), s.run_state().random);
    partition->solution() = s.FlattenSolution(s.InitialSolution());
    engine_before = s.run_state().random.engine();
  }

  void Run(int pre, int main) { rig->OptimizePartition(*partition, pre, main, stop, error); }
  // Outputs the scheduler's own source gave since the rig was built.
  int PreDraws() { return OutputsBetween(engine_before, rig->run_state().random.engine()); }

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
  // The main phase ended 31000 rounds before its budget: no remaining time.
  EXPECT_EQ(line.find('<'), std::string::npos) << line;
  EXPECT_NE(bars[0].Line(false).find('<'), std::string::npos);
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

// Sets the flag once the display has shown the text: an interrupt at a
// known iteration.
class StopWhenShown : public std::streambuf {
 public:
  StopWhenShown(std::string text, std::atomic<bool>& stop) : text_(std::move(text)), stop_(stop) {}

 protected:
  int overflow(int c) override {
    const char one = static_cast<char>(c);
    xsputn(&one, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    shown_.append(s, static_cast<size_t>(n));
    if (shown_.find(text_) != std::string::npos) stop_ = true;
    if (shown_.size() > 4096) shown_.erase(0, shown_.size() - text_.size());
    return n;
  }

 private:
  const std::string text_;
  std::atomic<bool>& stop_;
  std::string shown_;
};

// A round of a code of many small tiles can take a second: an interrupt ends
// the phase after the iteration in flight, and the part of a chunk it ran is
// no checkpoint.
TEST(OptimizePartition, AStopInsideAChunkEndsThePhaseAtTheNextIteration) {
  struct Case {
    int pre;
    int main;
    const char* shown;
    uint64_t bar;
    uint64_t progress;
    std::vector<std::string> files;
  };
  const Case kCases[] = {
      {2500, 0, " 1500/2500", 0, 1500, {"sg.solution.pre01000"}},
      {0, 4000, " 3/4000", 1, 3, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.shown);
    const Scratch scratch;
    std::atomic<bool> stop{false};
    std::atomic<bool> error{false};
    StopWhenShown display(c.shown, stop);
    std::ostream out(&display);
    ProgressBars bars(out, true, std::chrono::nanoseconds(0));
    SchedulerConfig config(nullptr);
    config.ParseYaml(YAML::Load("{progress_bars: true, save_solution: all}"));
    const vyn::Arch arch = TinyChainArch();
    thread_pool::ThreadPool pool(1);
    Scheduler s(arch, config, TinyChain().code.get(), "sg", bars, pool);
    Partition partition(s.code(), s.name(), s.arch(), s.config(), s.run_state().instance_id_gen,
                        s.super_convs(), s.super_conv_groups(), s.comp_traits(),
                        s.run_state().random);
    partition.solution() = s.FlattenSolution(s.InitialSolution());
    s.OptimizePartition(partition, c.pre, c.main, stop, error);
    EXPECT_EQ(Files(), c.files);
    ASSERT_EQ(bars.size(), 2u);
    EXPECT_EQ(bars[c.bar].progress(), c.progress);
    EXPECT_TRUE(bars[c.bar].is_completed());
    // Left replayed on the solution it kept.
    const std::string line = bars[c.bar].Line(false);
    EXPECT_NE(line.find(" " + std::to_string(partition.EstimatedTime()) + c.shown), std::string::npos) << line;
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

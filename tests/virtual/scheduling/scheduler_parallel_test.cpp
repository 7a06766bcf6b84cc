/*
 * Checks that cutting a subgraph into pieces and scheduling them on a thread pool gives a
 * repeatable result, keeps instance ids apart and reports failures in a fixed way. Compiled
 * convolution code goes through ScheduleAllocate2, and Bytes turns the outcome into a string by
 * which runs are compared; one test drives Scheduler and Partition directly so that it can watch
 * the id generator. The pieces leave numbered files in the current directory, so each test first
 * moves into a temporary one and can then read from the files how many pieces there were.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <thread_pool/thread_pool.hpp>
#include <vector>

#include "config/scheduler_config.h"
#include "support/compile_fixture.h"
#include "support/temp_dir.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/code/virtual_code_file.h"
#include "virtual/passes/pass_schedule_2.h"
#include "virtual/scheduling/conv_fixture.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/progress_bars.h"

namespace ruvo::compile {
namespace {

using instructions::CodeEmitter;
using instructions::VirtualInstruction;
using ruvo::testing::InCurrentDirectory;
using ruvo::testing::TempDir;
using schedule::ScheduleResult;
using Code = CodeEmitter<VirtualInstruction>;

constexpr uint64_t kRange = uint64_t{1} << 32;

// A 3x3 convolution and its act over 32 x 96 x 96 in 8 x 8 tiles: enough
// work for the cutting to make two pieces. Each call gives a copy with an id
// generator of its own, as a fresh compile would have.
Code TiledCode() {
  // Compiled on the first call and kept, so that later calls pay for the copy alone.
  static const Code code = [] {
    testing::CompileGraph b;
    const ir::Tensor x = b.Var("x", {1, 32, 96, 96});
    const ir::Tensor a = b.ActReg(b.Conv(x, "c1", testing::ConvShape{.out_channels = 32}), "a1");
    const vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
    return testing::CompileGraphOf(b.Finish({a}), arch,
                                   testing::Cfg("max_tile_height: 8\nmax_tile_width: 8"))
        .code;
  }();
  // The generator is copied by value: ids drawn during one run must not advance the cached one, or
  // the next run would number its instances differently and its bytes would not match. Appending
  // at the end keeps the program order.
  Code copy(std::make_shared<instructions::IdGen>(*code.id_gen()));
  for (const instructions::InstrId id : code) copy.insertAt(code(id), copy.end());
  return copy;
}

const vyn::Arch& Arch() {
  static const vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  return arch;
}

SchedulerConfig Config(const std::string& yaml) {
  SchedulerConfig config(nullptr);
  config.ParseYaml(YAML::Load(yaml));
  return config;
}

// Everything of a result that reaches the artefact, as bytes.
std::string Bytes(const ScheduleResult& result, const std::string& name) {
  // The path is relative, so the caller must already be in its temporary directory, and runs that
  // overlap need different names or they would overwrite each other's dump.
  const std::string path = name + ".result";
  instructions::Dump(result.code, path);
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  for (const auto& [id, unit] : result.unit_of) {
    bytes << instructions::to_string(id) << ' ' << static_cast<int>(unit.type) << ' ' << unit.id
          << '\n';
  }
  for (const auto& [buf, place] : result.buffers) {
    bytes << buf << ' ' << static_cast<int>(place.memory) << ' ' << place.offset << ' '
          << place.size << '\n';
  }
  return bytes.str();
}

// What the subgraphs of one compile share. Calling Run twice on the same object, even from two
// threads, puts both subgraphs on one pool with one pair of stop and error flags.
struct Compile {
  explicit Compile(unsigned workers) : pool(workers) {}
  ScheduleResult Run(const SchedulerConfig& config, const Code& code, const std::string& name) {
    return ScheduleAllocate2(Arch(), config, code, name, bars, pool, stop, error);
  }
  schedule::ProgressBars bars;
  thread_pool::ThreadPool pool;
  std::atomic<bool> stop{false};
  std::atomic<bool> error{false};
};

// The last option ends without a newline, so a caller that appends another one has to begin it
// with "\n".
std::string Options(int parts) {
  return "mode: Slow\npartitions: " + std::to_string(parts) +
         "\npre_scheduling_iterations: 20\nmain_scheduling_iterations: 8\n"
         "initial_duplicates: true\nshared_weight_mode: true";
}

TEST(PartitionAndOptimize, TheResultDoesNotDependOnTheWorkerCount) {
  const TempDir dir;
  // Declared after dir and therefore destroyed before it: the directory is left before it is
  // removed.
  const InCurrentDirectory in(dir.path());
  const testing::ConvFixture other;
  for (const int parts : {1, 2, 4}) {
    SCOPED_TRACE(parts);
    const SchedulerConfig config = Config(Options(parts));
    // The reference: a single worker, and the two subgraphs one after the other, so nothing can
    // overlap.
    Compile alone(1);
    const std::string want = Bytes(alone.Run(config, TiledCode(), "sg"), "sg");
    const std::string want_other = Bytes(alone.Run(config, other.compiled.code, "other"), "other");
    // Pieces are numbered from 0, so this file stands for a second piece. Without one, the
    // comparison would say nothing about pieces running side by side.
    if (parts == 4) {
      EXPECT_TRUE(std::filesystem::exists("sg_partition1.code"));
    }

    // On four workers, next to another subgraph sharing them.
    Compile shared(4);
    std::string other_bytes;
    // An exception that left the thread function would end the whole process. Its text is stored
    // instead, and then fails the comparison with want_other as an ordinary mismatch.
    std::thread neighbour([&] {
      try {
        other_bytes = Bytes(shared.Run(config, other.compiled.code, "other"), "other");
      } catch (const std::exception& e) {
        other_bytes = e.what();
      }
    });
    const std::string bytes = Bytes(shared.Run(config, TiledCode(), "sg"), "sg");
    // other_bytes belongs to the thread until this join; reading it earlier would be a data race.
    neighbour.join();
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(other_bytes, want_other);
  }
}

// Piece k numbers its new instances above the shared generator's last id
// plus k * 2^32; afterwards the shared generator continues above all ranges.
TEST(PartitionAndOptimize, PiecesDrawInstanceIdsFromRangesOfTheirOwn) {
  const TempDir dir;
  const InCurrentDirectory in(dir.path());
  const SchedulerConfig config = Config(Options(4));
  schedule::ProgressBars bars;
  thread_pool::ThreadPool pool(4);
  const Code code = TiledCode();
  schedule::Scheduler s(Arch(), config, code, "sg", bars, pool);
  // Built on the scheduler's own generator and random state, so ids drawn while scheduling the
  // whole show up in s.run_state().
  schedule::Partition whole(s.code(), s.name(), s.arch(), s.config(), s.run_state().instance_id_gen,
                            s.super_convs(), s.super_conv_groups(), s.comp_traits(),
                            s.run_state().random);
  whole.solution() = s.FlattenSolution(s.InitialSolution());
  whole.solution().AssignBanks(s.code(), s.run_state().buffer_ledger, s.arch(),
                               s.run_state().random, 0);
  whole.Schedule(whole.solution(), false);
  // Read after the whole has been scheduled: ids up to here belong to the steps above, larger ones
  // to the pieces.
  const uint64_t base = s.run_state().instance_id_gen.last();

  std::atomic<bool> stop{false}, error{false};
  const schedule::Partition merged = s.PartitionAndOptimize(std::move(whole), 4, stop, error);
  // Counts up to the first missing number: with files 0, 1 and 2 present it stops at 3.
  uint64_t pieces = 0;
  while (std::filesystem::exists("sg_partition" + std::to_string(pieces) + ".code")) ++pieces;
  ASSERT_GE(pieces, 2u);
  EXPECT_EQ(s.run_state().instance_id_gen.last(), base + pieces * kRange);
  for (const auto& [buf, dups] : merged.solution().instances_of) {
    for (const uint64_t dup : dups) {
      // Instances up to base were there before the cut. Skipping them also keeps the unsigned
      // subtraction below from wrapping.
      if (dup > base) {
        // Ids start one above base, hence the - 1: base + 1 to base + 2^32 give 0, and base + 2^32
        // + 1 gives 1. Without it the last id of a range would count towards the next piece.
        EXPECT_LT((dup - base - 1) / kRange, pieces) << dup;
      }
    }
  }
}

// Of the pieces' failures the lowest-numbered one that is not an abort
// leaves, unchanged, once every task has ended; the error flag stays set for
// the other subgraphs.
TEST(PartitionAndOptimize, AFailedPieceIsThrownAfterEveryTaskEnded) {
  const TempDir dir;
  const InCurrentDirectory in(dir.path());
  Compile(1).Run(Config(Options(4) + "\nsave_solution: all"), TiledCode(), "sg");
  // The cases damage this file, so it must be one that a piece really saved.
  ASSERT_TRUE(std::filesystem::exists("sg_partition1.solution.00008"));
  struct Case {
    std::vector<const char*> damaged;
    const char* named;
  };
  // The order matters, because damaged files are not restored: the second case adds piece 0 to the
  // damage of the first. It lists piece 1 first, yet expects the failure of piece 0.
  const Case kCases[] = {
      {{"sg_partition1.solution.00008"}, "sg_partition1.solution.00008"},
      {{"sg_partition1.solution.00008", "sg_partition0.solution.00008"},
       "sg_partition0.solution.00008"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.named);
    // The temporary stream truncates the file and closes it at the end of the statement, before
    // the pieces load it.
    for (const char* name : c.damaged) std::ofstream(name) << "damaged";
    // A new object for each case, since the error flag checked below must start out false.
    Compile compile(4);
    try {
      compile.Run(Config(Options(4) + "\nload_solution: all"), TiledCode(), "sg");
      ADD_FAILURE() << "ran";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
    EXPECT_TRUE(compile.error);
  }
}

}  // namespace
}  // namespace ruvo::compile

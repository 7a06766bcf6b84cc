/*
 * Runs a small copy program through SimRunner and checks float results, cycle counts, pass-through
 * copies, refusals and dump files. The constructor checks the function and the iteration count,
 * while Run checks the caller's buffers before it copies or simulates anything. Buffers are found
 * by position in the pointer list: the input, the output, then whatever the identities refer to.
 * One runner can be run repeatedly, and its clock carries on from run to run.
 */
#include "hv_simulate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "support/sim_copy_program.h"
#include "support/sim_fixtures.h"
#include "support/temp_dir.h"

namespace ruvo::sim {
namespace {

namespace fs = std::filesystem;
using ruvo::testing::CopyProgram;
using sim::testing::T16;

struct Buffers {
  std::vector<float> in;
  std::vector<float> out;
  // The pointers lead into the vectors, so this object must outlive the run and neither vector may
  // be resized in between.
  std::vector<void*> pointers() { return {in.data(), out.data()}; }
};

Buffers Chunks(int chunks) {
  // A chunk is 12 floats for one iteration. The output starts at 99, a value the copy does not
  // produce here, so untouched elements can be told from written zeros.
  Buffers b{std::vector<float>(12 * chunks, 0.0f), std::vector<float>(12 * chunks, 99.0f)};
  b.in[0] = 1.2f;
  b.in[1] = -7.0f;
  b.in[2] = 200.0f;
  return b;
}

TEST(SimRunner, CopyProgramQuantisesLaysOutAndDequantises) {
  Buffers b = Chunks(1);
  const Function f = CopyProgram().Function();
  SimRunner runner(T16(), f, {}, {}, 1);
  EXPECT_EQ(runner.Run(b.pointers(), "f"), 9);
  // The results fit bytes with a step of 0.5 and zero point 10. 1.2 becomes 2.4, rounds to 2 and
  // reads back as 1. -7 would need byte -4, stops at 0 and gives -5. 200 stops at 255 and gives
  // (255 - 10) * 0.5 = 122.5.
  EXPECT_EQ(b.out[0], 1.0f);
  EXPECT_EQ(b.out[1], -5.0f);
  EXPECT_EQ(b.out[2], 122.5f);
  EXPECT_EQ(b.out[3], 0.0f);
  EXPECT_EQ(b.out[11], 0.0f);
  // Time keeps counting on one runner.
  EXPECT_EQ(runner.Run(b.pointers(), "f"), 18);
}

TEST(SimRunner, IterationsWalkTheBuffersChunkByChunk) {
  Buffers b = Chunks(2);
  b.in[12] = 3.0f;  // the second chunk: byte 16, read back as 3
  const Function f = CopyProgram().Function();
  SimRunner runner(T16(), f, {}, {}, 2);
  EXPECT_EQ(runner.Run(b.pointers(), "f"), 18);
  EXPECT_EQ(b.out[2], 122.5f);
  EXPECT_EQ(b.out[12], 3.0f);
  // Zero rather than -5 shows that the second iteration read its own input and not the first chunk
  // again.
  EXPECT_EQ(b.out[13], 0.0f);
}

TEST(SimRunner, IdentitiesAreCopiedBeforeTheRun) {
  Function f = CopyProgram().Function();
  // Four raw bytes go from pointer 2 to pointer 3, with no quantization on the way.
  f.identities.push_back({2, 3, 4});
  Buffers b = Chunks(1);
  std::vector<uint8_t> source = {1, 2, 3, 4}, destination(4, 0);
  std::vector<void*> pointers = b.pointers();
  pointers.push_back(source.data());
  pointers.push_back(destination.data());
  SimRunner runner(T16(), f, {}, {}, 1);
  runner.Run(pointers, "f");
  EXPECT_EQ(destination, source);
}

TEST(SimRunner, RefusesUnusableFunctions) {
  // Applies one change to a fresh copy of the working program, so each case can fail for a single
  // reason.
  const auto with = [](auto change) {
    Function f = CopyProgram().Function();
    change(f);
    return f;
  };
  // The constructor alone must refuse these; Run is not called. At offset 100 only 28 of the 128
  // image bytes are left for the output area. The huge image asks for 16 * 65536 * 65536 = 2^36
  // bytes, a product that would wrap in 32 bits and has to be caught as too large.
  const struct {
    const char* what;
    Function function;
    int64_t iterations;
    const char* message;
  } cases[] = {
      {"no iteration", with([](Function&) {}), 0, "Simulator runs need at least one iteration, got 0"},
      {"negative dim", with([](Function& f) { f.subfunctions[0].inputs[0].dims[2] = -1; }), 1,
       "Input area 0 of subgraph 0 has a negative offset or dim"},
      {"three dims", with([](Function& f) { f.subfunctions[0].outputs[0].dims = {3, 2, 2}; }), 1,
       "Output area 0 of subgraph 0 has 3 dims, fewer than four"},
      {"two pairs", with([](Function& f) { f.subfunctions[0].inputs[0].qtz_info.push_back({1, 0}); }), 1,
       "Input area 0 of subgraph 0: Only per tensor quant/dequant allowed"},
      {"past the image", with([](Function& f) { f.subfunctions[0].outputs[0].offset = 100; }), 1,
       "An area at offset 100 reaches past the 128-byte data image"},
      {"huge image", with([](Function& f) { f.subfunctions[0].outputs[0].dims = {1, 16, 65536, 65536}; }),
       1, "The external data image exceeds 2147483647 bytes"},
      {"negative identity", with([](Function& f) { f.identities.push_back({0, 1, -1}); }), 1,
       "Pass-through output 0 has a negative byte count"},
      {"negative spill", with([](Function& f) { f.subfunctions[0].spill_size = -1; }), 1,
       "Subgraph 0 has a negative spill size"},
  };
  for (const auto& c : cases) {
    try {
      SimRunner runner(T16(), c.function, {}, {}, c.iterations);
      ADD_FAILURE() << c.what;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
}

TEST(SimRunner, RefusesBuffersBeforeCopyingAnything) {
  Function f = CopyProgram().Function();
  // This identity writes into the output buffer, so a copy made before the checks would overwrite
  // the 99 tested at the end. A list that is too short and a null entry raise different exception
  // types.
  f.identities.push_back({0, 1, 4});
  Buffers b = Chunks(1);
  SimRunner runner(T16(), f, {}, {}, 1);
  std::vector<void*> missing = {b.in.data()};
  EXPECT_THROW(runner.Run(missing, "f"), std::out_of_range);
  std::vector<void*> null = {b.in.data(), nullptr};
  EXPECT_THROW(runner.Run(null, "f"), std::invalid_argument);
  EXPECT_EQ(b.out[0], 99.0f);
}

TEST(SimRunner, LockedProgramThrowsAndWritesNoOutput) {
  CopyProgram program;
  // Without its increments the load no longer signals the store, which then waits forever. The
  // runner must notice that nothing can advance, list the waiting StoreTile and leave the output
  // alone.
  program.load.incs.clear();
  Buffers b = Chunks(1);
  const Function f = program.Function();
  SimRunner runner(T16(), f, {}, {}, 1);
  ::testing::internal::CaptureStderr();
  try {
    runner.Run(b.pointers(), "f");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Simulation locked in subgraph 0 at cycle 5");
  }
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith("\n!!! LOCKED !!!\n\nInstructions remaining:\nStoreTile<"));
  EXPECT_EQ(b.out[0], 99.0f);
}

TEST(SimRunner, DumpsOnlyWhenAsked) {
  const ruvo::testing::TempDir dir;
  Buffers b = Chunks(1);
  Function f = CopyProgram().Function();
  f.params = {1, 2, 3};
  {
    SimRunner runner(T16(), f, {}, {}, 1);
    // Setting the directory and name does not switch dumping on; TraceBufferState does.
    runner.SetTraceDir(dir.path(), "x");
    runner.Run(b.pointers(), "f");
    EXPECT_FALSE(fs::exists(dir.path() / "x_0"));
  }
  SimRunner runner(T16(), f, {}, {}, 1);
  runner.TraceBufferState(dir.path(), "x", false);
  runner.Run(b.pointers(), "f");
  const fs::path sub = dir.path() / "x_0";
  EXPECT_EQ(fs::file_size(sub / "databuf_before.bin"), 128u);
  EXPECT_EQ(fs::file_size(sub / "databuf_after.bin"), 128u);
  EXPECT_EQ(fs::file_size(sub / "weights.bin"), 3u);
  // A hex line is an eight-digit offset, a slash, the bytes and a semicolon. A full line of 16
  // bytes takes 9 + 48 + 1 = 58 characters, so the 128-byte image below fills 8 lines.
  EXPECT_EQ(fs::file_size(sub / "weights.hex"), std::string("00000000/01 02 03;\n").size());
  EXPECT_EQ(fs::file_size(sub / "databuf_after.hex"), 8 * 58u);
  EXPECT_FALSE(fs::exists(sub / "tileloaddma0"));

  // The same runner can be pointed at a new name between runs. Passing true adds the per-unit
  // folders that were absent above.
  runner.TraceBufferState(dir.path(), "y", true);
  runner.Run(b.pointers(), "f");
  EXPECT_EQ(fs::file_size(dir.path() / "y_0" / "tilestoredma0" / "ch0.hex"), 4 * 12u);
  EXPECT_TRUE(fs::exists(dir.path() / "y_0" / "conv0" / "blank"));
}

}  // namespace
}  // namespace ruvo::sim

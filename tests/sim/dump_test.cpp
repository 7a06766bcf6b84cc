/*
 * Checks the debugging output of the simulator: the hex text of a byte buffer, the error for an
 * unwritable path, and transaction traces kept in one directory per unit with one file per lane.
 * The trace tests name a temporary directory through SetTraceTransactions before they trace or run
 * anything, then read the files back.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <sstream>

#include "sim/buffer_dump.h"
#include "sim/dump_transaction.h"
#include "sim/simulator.h"
#include "support/sim_fixtures.h"
#include "support/temp_dir.h"

namespace ruvo::sim::detail {
namespace {

namespace fs = std::filesystem;

// An absent file gives the same empty string as an empty one, since a failed open does not throw
// here.
std::string Read(const fs::path& file) {
  std::ifstream is(file);
  std::stringstream text;
  text << is.rdbuf();
  return text.str();
}

TEST(SimulatorDumps, HexTextEndsWithAShorterLine) {
  std::vector<uint8_t> bytes(20);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  bytes[0] = 0xAB;
  EXPECT_EQ(DumpAsText(bytes.data(), 20),
            "00000000/AB 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10;\n"
            "00000010/11 12 13 14;\n");
  EXPECT_EQ(DumpAsText(bytes.data(), 0), "");
}

TEST(SimulatorDumps, UnwritableFileIsReported) {
  const ruvo::testing::TempDir dir;
  try {
    WriteFile(dir.path() / "missing" / "weights.bin", "x");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot write simulator dump " + (dir.path() / "missing" / "weights.bin").string());
  }
}

TEST(SimulatorDumps, TraceDirectoriesAndLines) {
  const ruvo::testing::TempDir dir;
  Machine s(testing::T16(), {}, {});
  // LoadTile 1 counts as used although its instruction list is empty, so tileloaddma1 gets no
  // blank file while the unlisted tileloaddma0 does.
  s.SetTraceTransactions(dir.path(), {{{vyn::Mod::LoadTile, 1}, {}}});
  EXPECT_TRUE(s.trace_transactions_);
  EXPECT_TRUE(fs::exists(dir.path() / "conv1" / "blank"));
  EXPECT_TRUE(fs::exists(dir.path() / "tileloaddma0" / "blank"));
  EXPECT_FALSE(fs::exists(dir.path() / "tileloaddma1" / "blank"));
  EXPECT_TRUE(fs::exists(dir.path() / "weightloaddma0" / "ch15.hex"));
  EXPECT_FALSE(fs::exists(dir.path() / "act1"));
  {
    // The block destroys both traces before their files are read, so no buffered line is missed.
    DumpTransaction trace = s.OpenTrace({vyn::Mod::LoadTile, 1}, true);
    trace.DoIt(3, 31, int32_t{1});
    // The digit count follows the value's type: int32_t takes eight in two's complement, making
    // -10 FFFFFFF6, and uint8_t takes two.
    trace.DoIt(3, 32, int32_t{-10});
    trace.DoIt(3, 5, uint8_t{171});
    DumpTransaction off = s.OpenTrace({vyn::Mod::LoadTile, 1}, false);
    off.DoIt(3, 0, uint8_t{1});
  }
  EXPECT_EQ(Read(dir.path() / "tileloaddma1" / "ch3.hex"),
            "0000001F 00000001\n00000020 FFFFFFF6\n00000005 AB\n");
  EXPECT_EQ(Read(dir.path() / "tileloaddma1" / "ch2.hex"), "");
}

TEST(SimulatorDumps, LoadTileTracesEveryLaneOnce) {
  const ruvo::testing::TempDir dir;
  Machine s(testing::T16(), {}, {});
  s.ext_data_.assign(16, 7);
  vyn::LoadTile load;
  // Three destinations still give one line per lane, at the first address. With a depth of 1 only
  // lane 0 receives the 7.
  load.local_addr = {0, 100, 200};
  load.tile_height = load.tile_width = 1;
  load.tile_depth = 1;
  const UnitCode code = {{{vyn::Mod::LoadTile, 0}, {testing::Instr(load)}}};
  s.SetTraceTransactions(dir.path(), code);
  ASSERT_TRUE(s.RunSubgraph(code));
  EXPECT_EQ(Read(dir.path() / "tileloaddma0" / "ch0.hex"), "00000000 00000007\n");
  EXPECT_EQ(Read(dir.path() / "tileloaddma0" / "ch1.hex"), "00000000 00000000\n");
}

}  // namespace
}  // namespace ruvo::sim::detail

/*
 * Checks the file format in which a Solution is saved, byte by byte, and what loading does with
 * it. A file is part (a), then the hash table non_conv_unit_of, then the six values of part (c);
 * the constants and PartC below put together the expected bytes from these pieces. The tests save
 * solutions and compare the bytes, load a filled solution back and save it again, feed
 * LoadSolution damaged files, and make SaveSolution fail. Some members of Solution are left out of
 * the file and come back in their default state.
 */
#include "virtual/scheduling/serialize_solution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ir/byte_buffer_io.h"
#include "support/hex_bytes.h"
#include "support/refusal.h"
#include "support/temp_dir.h"
#include "support/virtual_code_builders.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using compile::testing::D;
using compile::testing::Id;
using compile::testing::W;
using instructions::InstrId;
using ruvo::testing::Concat;
using ruvo::testing::Hex;
using Bytes = std::vector<uint8_t>;

// Part (a) when all of its six members are empty. Cases that fill one of them spell out the whole
// part themselves.
const char* kPartA = "B9 06 BB 00 BB 00 BA 00 BB 00 BB 00 BB 00";
// The start of a table with 32 buckets, up to and including the eight-byte bucket count. Cases
// with entries append the entry count, the bitmap and the entries.
const char* kHeader32 = "13 57 84 86 42 00 00 00 00 00 00 00 20";
const char* kEmptyTable = "13 57 84 86 42 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 00 00 00 00 00";

// Part (c) with the given value in position `at` and empty arrays elsewhere.
std::string PartC(int at = -1, const std::string& value = "") {
  // The positions are, from 0: bank_of, compute_order, instances_of, interconnect_followers,
  // conflicting_buffers and interconnect_groups_of_buffer. With the default of -1 no position
  // matches, so all six are empty.
  std::string text;
  for (int i = 0; i < 6; ++i) text += i == at ? value + " " : "BA 00 ";
  return text;
}

// Each call writes to the same path, so a later save replaces the earlier file. Nothing stays
// behind between cases but the directory.
Bytes Saved(const Solution& solution, const ruvo::testing::TempDir& dir) {
  const std::string path = (dir.path() / "s.solution.initial").string();
  SaveSolution(solution, path);
  return ir::ReadFileBytes(path).value();
}

TEST(SolutionCheckpoint, StoresTheWrittenBytes) {
  struct Case {
    const char* name;
    std::function<void(Solution&)> fill;
    std::string want;
  };
  // Each case fills one area and leaves the rest empty, so a difference points at that area. Sets
  // are written in ascending order whatever the order of insertion: the followers 6 and 2 are
  // expected as 02 06.
  const std::vector<Case> cases = {
      {"default", [](Solution&) {}, std::string(kPartA) + kEmptyTable + PartC()},
      {"one table entry",
       [](Solution& s) { s.non_conv_unit_of[InstrId{1}] = Unit{Module::ACT, 0}; },
       std::string(kPartA) + kHeader32 + "00 00 00 00 00 00 00 01 02 01 B9 02 05 00 00 00 00" +
           PartC()},
      {"a bitmap byte 0x80 and one 0xC0",
       [](Solution& s) {
         // In a table of 32 buckets these keys sit in the buckets of the same number. Key 7 sets
         // the top bit of the first bitmap byte, 0x80, while 14 and 15 set 0x40 and 0x80 of the
         // second, together 0xC0. The first byte is expected with an 84 in front and the second
         // without. The entries of a group follow directly after its bitmap byte.
         s.non_conv_unit_of[InstrId{7}] = Unit{Module::LOAD_TILE, 1};
         s.non_conv_unit_of[InstrId{14}] = Unit{Module::LOAD_TILE, 0};
         s.non_conv_unit_of[InstrId{15}] = Unit{Module::LOAD_TILE, 0};
       },
       std::string(kPartA) + kHeader32 +
           "00 00 00 00 00 00 00 03 84 80 07 B9 02 01 01 C0 0E B9 02 01 00 0F B9 02 01 00 00 00" +
           PartC()},
      {"bank_of",
       [](Solution& s) { s.bank_of[{D(0, 3), 0}] = Bank{Memory::DATA_M, 2}; },
       std::string(kPartA) + kEmptyTable + PartC(0, "BA 01 BA 02 B9 02 B8 00 B9 01 03 00 BA 02 00 02")},
      {"compute_order",
       [](Solution& s) { s.compute_order = {Id(0, 5), SuperGroupId{7}, Id(1, 1)}; },
       std::string(kPartA) + kEmptyTable +
           PartC(1, "BA 03 B8 00 05 B8 01 07 B8 00 87 01 00 00 00 01 00 00 00")},
      {"instances_of",
       [](Solution& s) { s.instances_of[W(0, 4)] = {0, 9}; },
       std::string(kPartA) + kEmptyTable + PartC(2, "BA 01 BA 02 B8 01 B9 01 04 BA 02 00 09")},
      {"interconnect_followers",
       [](Solution& s) { s.interconnect_followers = {Id(0, 6), Id(0, 2)}; },
       std::string(kPartA) + kEmptyTable + PartC(3, "BA 02 02 06")},
      {"conflicting_buffers",
       [](Solution& s) { s.conflicting_buffers.conflicts[{Id(0, 5), {D(0, 3), 0}}] = Span(10, 12); },
       std::string(kPartA) + kEmptyTable +
           PartC(4, "BA 01 BA 03 05 B9 02 B8 00 B9 01 03 00 B9 03 0A 0C 00")},
      {"interconnect_groups_of_buffer",
       [](Solution& s) { s.interconnect_groups_of_buffer[D(0, 1)] = {3, 1}; },
       std::string(kPartA) + kEmptyTable + PartC(5, "BA 01 BA 02 B8 00 B9 01 01 BA 02 01 03")},
      {"interconnect_groups",
       [](Solution& s) {
         s.interconnect_groups[1] = {1, instructions::InterconnectType::WideInput, {Id(0, 5), Id(0, 6)}};
       },
       std::string("B9 06 BB 00 BB 00 BA 00 BB 00 BB 00 BB 01 01 B9 03 01 03 BA 02 05 06") +
           kEmptyTable + PartC()},
      {"the other members of part (a)",
       [](Solution& s) {
         // Together with interconnect_groups in the case above, these cover all six members of
         // part (a). The value -1 checks that a negative number keeps its sign, as the single byte
         // FF.
         s.super_conv_unit_of[2] = Unit{Module::CONVOLUTION, 1};
         s.super_conv_order[2] = {Id(0, 3)};
         s.load_store_order = {Id(0, 1)};
         s.spread_super_convs[2] = -1;
         s.interconnect_group_of[Id(0, 3)] = 4;
       },
       std::string("B9 06 BB 01 02 B9 02 03 01 BB 01 02 BA 01 03 BA 01 01 BB 01 02 FF BB 01 03 04 "
                   "BB 00") +
           kEmptyTable + PartC()},
  };
  const ruvo::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Solution solution;
    c.fill(solution);
    EXPECT_EQ(Saved(solution, dir), Hex(c.want));
  }
  // An empty solution takes 14 bytes for part (a), 25 for the table and 6 * 2 = 12 for part (c),
  // 51 in all.
  EXPECT_EQ(Saved(Solution(), dir).size(), 51u);
}

TEST(SolutionCheckpoint, TheTableHasMoreThanTwiceItsEntriesInBuckets) {
  const ruvo::testing::TempDir dir;
  Solution fifteen, sixteen;
  // Starts at 1 because key 0 marks an empty bucket and can't be stored.
  for (uint32_t n = 1; n <= 16; ++n) {
    if (n <= 15) fifteen.non_conv_unit_of[InstrId{n}] = Unit{};
    sixteen.non_conv_unit_of[InstrId{n}] = Unit{};
  }
  const auto bucket_count = [&](const Solution& s) {
    const Bytes bytes = Saved(s, dir);
    // Part (a) stays at its 14 empty bytes since only the table is filled. The bucket count then
    // follows 5 bytes into the table and is 8 bytes long.
    return Bytes(bytes.begin() + 14 + 5, bytes.begin() + 14 + 13);
  };
  // Fifteen entries need more than 30 buckets, so 32 will do. Sixteen need more than 32, so the
  // table doubles to 64.
  EXPECT_EQ(bucket_count(fifteen), Hex("00 00 00 00 00 00 00 20"));
  EXPECT_EQ(bucket_count(sixteen), Hex("00 00 00 00 00 00 00 40"));
}

// Gives a value to the stored members and also to those that the file leaves out: the fixed banks,
// the waiting instructions and the id generator. The load test uses the second kind to show that
// they don't come back.
Solution Filled() {
  Solution s;
  s.non_conv_unit_of[Id(0, 1)] = Unit{Module::LOAD_TILE, 1};
  s.non_conv_unit_of[Id(2, 9)] = Unit{Module::CONVOLUTION, 3};
  s.non_conv_unit_of[Id(0, 33)] = Unit{Module::ACT, 0};
  s.super_conv_unit_of[2] = Unit{Module::CONVOLUTION, 1};
  s.bank_of[{D(0, 3), 0}] = Bank{Memory::DATA_M, 2};
  s.bank_of[{W(0, 4), 9}] = Bank{Memory::WEIGHT_M, 1};
  s.fixed_bank_assignment = {D(0, 3)};
  s.super_conv_order[2] = {Id(0, 3), Id(0, 2)};
  s.compute_order = {SuperGroupId{7}, Id(0, 5), Id(0, 4)};
  s.load_store_order = {Id(0, 1), Id(0, 8)};
  s.instances_of[W(0, 4)] = {0, 9};
  s.interconnect_followers = {Id(0, 2)};
  s.spread_super_convs[2] = 2;
  // The third argument sets the span's temporary flag, which the load test also checks by itself.
  s.conflicting_buffers.conflicts[{Id(0, 5), {D(0, 3), 0}}] = Span(10, 12, true);
  s.waiting_instructions.released_at_[Id(0, 5)] = 3;
  s.waiting_instructions.spans_[Id(0, 5)] = Span(4, 6);
  s.interconnect_group_id_gen = std::make_shared<IdGen<InterconnectConvGroup>>();
  s.interconnect_group_of[Id(0, 3)] = 4;
  s.interconnect_group_of[Id(0, 2)] = 4;
  s.interconnect_groups[4] = {4, instructions::InterconnectType::WideKernel, {Id(0, 3), Id(0, 2)}};
  s.interconnect_groups_of_buffer[D(0, 1)] = {4};
  return s;
}

TEST(SolutionCheckpoint, ALoadedSolutionHasEveryStoredMember) {
  const ruvo::testing::TempDir dir;
  const std::string path = (dir.path() / "s").string();
  const Solution saved = Filled();
  // Loading goes into a new Solution, so whatever matches below must have come from the file.
  SaveSolution(saved, path);
  const Solution loaded = LoadSolution(path);
  EXPECT_TRUE(loaded.non_conv_unit_of == saved.non_conv_unit_of);
  EXPECT_EQ(loaded.super_conv_unit_of, saved.super_conv_unit_of);
  EXPECT_EQ(loaded.bank_of, saved.bank_of);
  EXPECT_EQ(loaded.super_conv_order, saved.super_conv_order);
  EXPECT_EQ(loaded.compute_order, saved.compute_order);
  EXPECT_EQ(loaded.load_store_order, saved.load_store_order);
  EXPECT_EQ(loaded.instances_of, saved.instances_of);
  EXPECT_EQ(loaded.interconnect_followers, saved.interconnect_followers);
  EXPECT_EQ(loaded.spread_super_convs, saved.spread_super_convs);
  EXPECT_EQ(loaded.conflicting_buffers.conflicts, saved.conflicting_buffers.conflicts);
  EXPECT_TRUE(loaded.conflicting_buffers.conflicts.begin()->second.temporary);
  EXPECT_EQ(loaded.interconnect_group_of, saved.interconnect_group_of);
  // Must hold before at(4) is used below. The group is then compared member by member, including
  // the order of its convolutions, 3 before 2.
  ASSERT_EQ(loaded.interconnect_groups.size(), 1u);
  const auto& group = loaded.interconnect_groups.at(4);
  EXPECT_EQ(group.id, 4u);
  EXPECT_EQ(group.type, instructions::InterconnectType::WideKernel);
  EXPECT_EQ(group.convs, (std::vector<InstrId>{Id(0, 3), Id(0, 2)}));
  EXPECT_EQ(loaded.interconnect_groups_of_buffer, saved.interconnect_groups_of_buffer);

  // These members were filled before saving but aren't part of the file. A caller that needs them
  // after loading has to set them up again.
  EXPECT_TRUE(loaded.fixed_bank_assignment.empty());
  EXPECT_TRUE(loaded.waiting_instructions.released_at_.empty());
  EXPECT_TRUE(loaded.waiting_instructions.spans_.empty());
  EXPECT_EQ(loaded.interconnect_group_id_gen, nullptr);
  // The loaded table keeps the stored layout, so it is stored again alike.
  const std::string again = (dir.path() / "again").string();
  SaveSolution(loaded, again);
  EXPECT_EQ(ir::ReadFileBytes(again), ir::ReadFileBytes(path));
}

// Replaces the file's whole content, so a short case leaves no tail of a longer one. The stream
// closes at the end of the function, and with that the bytes are on disk before LoadSolution opens
// the file.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same text is expected for any damage, also in part (a) or (c), although it names the table's
// check. The path is appended to it.
const std::string kLoadFailed =
    "Check failed: solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w) ";

TEST(SolutionCheckpoint, RefusesDamagedFiles) {
  const ruvo::testing::TempDir dir;
  const std::string path = (dir.path() / "s").string();
  // No file has been written yet, so this is the case of a missing file.
  EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>([&] { LoadSolution(path); }),
            kLoadFailed + path);

  SaveSolution(Filled(), path);
  const Bytes whole = ir::ReadFileBytes(path).value();
  // Tries every proper prefix, from the empty file to one byte short of the whole. A cut at any
  // point must be refused, even where it falls between two values.
  for (size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    WriteBytes(path, Bytes(whole.begin(), whole.begin() + length));
    EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>([&] { LoadSolution(path); }),
              kLoadFailed + path);
  }

  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry is well formed but for the one thing its name says. For 16 and 48 buckets the
  // bitmap has the fitting 2 and 6 bytes, so only the bucket count can be the reason for refusal.
  // Dropping 14 characters from kEmptyTable removes its first five bytes, and dropping 6 from
  // PartC removes its first empty array.
  const Case cases[] = {
      {"another magic number", std::string(kPartA) + "13 57 84 86 43" + std::string(kEmptyTable).substr(14) + PartC()},
      {"2^60 buckets", std::string(kPartA) + "13 57 84 86 42 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00" + PartC()},
      {"more buckets than bytes", std::string(kPartA) + "13 57 84 86 42 00 00 00 00 00 00 00 40 00 00 00 00 00 00 00 00 00 00 00 00" + PartC()},
      {"16 buckets", std::string(kPartA) + "13 57 84 86 42 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00 00 00 00" + PartC()},
      {"48 buckets", std::string(kPartA) + "13 57 84 86 42 00 00 00 00 00 00 00 30 00 00 00 00 00 00 00 00 00 00 00 00 00 00" + PartC()},
      {"more entries than bits", std::string(kPartA) + kHeader32 + "00 00 00 00 00 00 00 02 02 01 B9 02 05 00 00 00 00" + PartC()},
      {"the empty key", std::string(kPartA) + kHeader32 + "00 00 00 00 00 00 00 01 01 00 B9 02 05 00 00 00 00" + PartC()},
      {"an entry off its bucket", std::string(kPartA) + kHeader32 + "00 00 00 00 00 00 00 01 02 05 B9 02 05 00 00 00 00" + PartC()},
      {"a unit of three members", std::string(kPartA) + kHeader32 + "00 00 00 00 00 00 00 01 02 01 B9 03 05 00 00 00 00 00" + PartC()},
      {"a bitmap prefix other than 84", std::string(kPartA) + kHeader32 + "00 00 00 00 00 00 00 00 85 80 00 00 00 00" + PartC()},
      {"part (a) of five members", "B9 05 BB 00 BB 00 BA 00 BB 00 BB 00" + std::string(kEmptyTable) + PartC()},
      {"a part (c) value that is not an array", std::string(kPartA) + kEmptyTable + "BB 00" + PartC().substr(6)},
      {"a span ending before it starts", std::string(kPartA) + kEmptyTable +
           PartC(4, "BA 01 BA 03 05 B9 02 B8 00 B9 01 03 00 B9 03 0C 0A 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, Hex(c.bytes));
    EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>([&] { LoadSolution(path); }),
              kLoadFailed + path);
  }
}

TEST(SolutionCheckpoint, AFailedSaveIsReportedAndLeavesNoFile) {
  const ruvo::testing::TempDir dir;
  // An empty and a filled solution must fail with the same message, so the error can't depend on
  // how much there is to write.
  for (const Solution& solution : {Solution(), Filled()}) {
    // The directory "missing" is never created, so the file can't be opened for writing.
    const std::string path = (dir.path() / "missing" / "s").string();
    EXPECT_EQ(ruvo::testing::RefusalOf<std::runtime_error>([&] { SaveSolution(solution, path); }),
              "Check failed: non_conv_unit_of.serialize(UnitToInstrSerializer(), &w) " + path);
  }
  const std::string taken = (dir.path() / "taken").string();
  // With something inside it, the directory can't be replaced by a file, so the save fails at its
  // target rather than at the start.
  std::filesystem::create_directories(std::filesystem::path(taken) / "inside");
  EXPECT_THROW(SaveSolution(Filled(), taken), std::runtime_error);
  EXPECT_TRUE(std::filesystem::is_directory(taken));
  // The save must remove its temporary file, named after the target with .tmp added, also when it
  // fails.
  EXPECT_FALSE(std::filesystem::exists(taken + ".tmp"));
}

}  // namespace
}  // namespace ruvo::compile::schedule

#include "vyn/ip-api/bit_layout.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace ruvo::vyn {
namespace {

Layout Fields(std::vector<FieldSpec> fields) { return Layout(fields); }

TEST(BitLayout, FieldsFollowFromWidthsAndRepeats) {
  // The load-weight example: two 14-bit addresses, 24-bit offset, 12-bit
  // count, four flags each way.
  const Layout layout = Fields({{1}, {14, 2}, {24}, {12}, {4}, {4}});
  struct Want {
    int32_t start, width, repeat, last;
  };
  const Want want[] = {{0, 1, 1, 0},    {1, 14, 2, 28}, {29, 24, 1, 52},
                       {53, 12, 1, 64}, {65, 4, 1, 68}, {69, 4, 1, 72}};
  ASSERT_EQ(layout.field_count(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(layout[i].start, want[i].start);
    EXPECT_EQ(layout[i].width, want[i].width);
    EXPECT_EQ(layout[i].repeat, want[i].repeat);
    EXPECT_EQ(layout[i].last, want[i].last);
  }
  EXPECT_EQ(layout.size(), 73);
  EXPECT_EQ(layout.word_width(), 128);

  EXPECT_EQ(Fields({{256}}).word_width(), 256);
  EXPECT_EQ(Fields({{256}, {1}}).word_width(), 512);
  EXPECT_EQ(Fields({{3}, {0}, {2}}).size(), 5);
  EXPECT_EQ(Fields({{3}, {0}, {2}})[2].start, 3);  // a zero-width field takes no bits
}

TEST(BitLayout, RefusesLayoutsBeyondTheWord) {
  EXPECT_THROW(Fields({{-1}}), std::invalid_argument);
  EXPECT_THROW(Fields({{8, -2}}), std::invalid_argument);
  EXPECT_THROW(Fields({{500}, {13}}), std::invalid_argument);
  EXPECT_NO_THROW(Fields({{500}, {12}}));
}

TEST(BitLayout, SetCutsValuesAndKeepsNeighbours) {
  const Layout layout = Fields({{4}, {8, 3}, {4}});
  InstructionWord word;
  word.Set(layout[0], 0xFu);
  word.Set(layout[2], 0xFu);
  word.Set(layout[1], 0x1ABu, 1);  // nine bits into eight
  EXPECT_EQ(word.bits().to_ullong(), 0xF00AB00Full);
  word.Set(layout[1], 0x0u, 1);  // rewriting clears the old value
  EXPECT_EQ(word.bits().to_ullong(), 0xF000000Full);
  EXPECT_THROW(word.Set(layout[1], 1u, 3), std::out_of_range);
  EXPECT_THROW(word.Set(layout[0], 1u, -1), std::out_of_range);
}

TEST(BitLayout, WideFlagFieldsKeepEveryBit) {
  // A flag field of more than 64 bits: the mask covers all of it.
  const Layout layout = Fields({{3}, {100}, {2}});
  InstructionBits flags;
  flags.set(0).set(70).set(99).set(100);
  InstructionWord word;
  word.Set(layout[2], 3u);
  word.Set(layout[1], flags);
  EXPECT_TRUE(word.bits()[3]);
  EXPECT_TRUE(word.bits()[73]);
  EXPECT_TRUE(word.bits()[102]);
  EXPECT_TRUE(word.bits()[103]);   // the next field, not bit 100 of the flags
  EXPECT_TRUE(word.bits()[104]);
  EXPECT_EQ(word.bits().count(), 5u);
}

TEST(BitLayout, AddressLists) {
  const EncodingDiagnostics diagnostics{"vyn/ip-api/src/encoding", 395, 406};
  const Layout layout = Fields({{2}, {4, 3}, {4}});
  InstructionWord word;
  word.Set(layout[2], 0xFu);
  word.SetAddressList(layout[0], layout[1], {1, 2}, diagnostics);
  EXPECT_EQ(word.bits().to_ullong(), 0x3C085ull);  // count 1, then 1, 2 and an empty slot

  InstructionWord empty;
  empty.SetAddressList(layout[0], layout[1], {}, diagnostics);
  EXPECT_EQ(empty.bits().to_ullong(), 0x3ull);  // count all ones, no address

  // One address too many: reported and refused, not written over field 2.
  InstructionWord full;
  testing::internal::CaptureStderr();
  EXPECT_THROW(full.SetAddressList(layout[0], layout[1], {1, 2, 3, 4}, diagnostics),
               std::length_error);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Assertion Failed: value.size() <= data_field.repeat vyn/ip-api/src/encoding:406\n");
  EXPECT_TRUE(full.bits().none());
}

TEST(BitLayout, InstructionWordsAreLittleEndianChunks) {
  InstructionBits bits(0x1122334455667788ull);
  bits.set(100);
  std::vector<uint32_t> words;
  AppendInstructionWords(bits, 16, words);
  EXPECT_EQ(words, (std::vector<uint32_t>{0x55667788}));
  words.clear();
  AppendInstructionWords(bits, 128, words);
  EXPECT_EQ(words, (std::vector<uint32_t>{0x55667788, 0x11223344, 0, 0x10}));
}

}  // namespace
}  // namespace ruvo::vyn

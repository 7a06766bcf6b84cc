/*
 * Checks the stored bytes of a Location in both directions. One test fixes the encoding of a
 * default value, one sends a filled value through EncodeToBytes and DecodeFromBytes, and one
 * decodes damaged input and compares the status text. The hex fragments are shared, so a damaged
 * input can be valid up to the member under test.
 */
#include "ir/location.h"

#include <gtest/gtest.h>

#include "ir/byte_buffer_io.h"
#include "support/hex_bytes.h"

namespace ruvo::debug {
namespace {

using testing::Concat;
using testing::Hex;

const char* kEmptyTensor = "B9 03 00 B9 03 BC 00 00 00 BD 00";
const char* kZeroTile = "B9 04 00 00 00 00";

TEST(Location, DefaultBytes) {
  // The outer 08 counts id, tensor, deps and the five members whose zeros end the bytes. The 0A
  // counts the members of deps: the operator, three tiles, four pads and two maps.
  const auto bytes = Concat({Hex("B9 08 00"), Hex(kEmptyTensor), Hex("B9 0A B8 FF BE"),
                             Hex(kZeroTile), Hex(kZeroTile), Hex(kZeroTile),
                             Hex("00 00 00 00 BB 00 BB 00"), Hex("00 00 00 00 00")});
  EXPECT_EQ(ir::EncodeToBytes(Location{}), bytes);
  Location back;
  // Starting from 9 shows that decoding overwrites the member and does not just leave a default.
  back.batch = 9;
  ASSERT_TRUE(ir::DecodeFromBytes(bytes, &back));
  EXPECT_EQ(back.batch, 0);
  EXPECT_EQ(back.deps.op.index(), -1);
}

TEST(Location, RoundTripsEveryStoredMember) {
  Location loc;
  // The id needs more than 32 bits: it is 12884901905, and cut to 32 bits it would come back as
  // 17.
  loc.id = (int64_t{3} << 32) | 17;
  loc.tensor = ir::Tensor{ir::DataType::Int8, {{1, 16, 4, 4}, 4, 256}, "act"};
  loc.deps.op = ir::InternalOperator{ir::QuantizedTransConv2d{}};
  loc.deps.itile = compile::Tile(0, 0, 3, 3);
  loc.deps.otile = compile::Tile(4, 8, 7, 11);
  loc.deps.full_itile = compile::Tile(1, 1, 2, 2);
  // The four pads differ, so two of them swapped between writer and reader would show.
  loc.deps.pad_top = 1;
  loc.deps.pad_left = 2;
  loc.deps.pad_right = 3;
  loc.deps.pad_bottom = 4;
  loc.deps.dep_flag = 5;
  loc.deps.residual_offsets = {{"b", 2}, {"a", -1}};
  loc.deps.consumer_tiles = {{"c", compile::Tile(0, 0, 1, 1)}};
  loc.batch = 1;
  loc.channel_block = 2;
  loc.y_offset = 3;
  loc.x_offset = 4;
  loc.skip_check = true;

  Location back;
  ASSERT_TRUE(ir::DecodeFromBytes(ir::EncodeToBytes(loc), &back));
  EXPECT_EQ(back.id, loc.id);
  EXPECT_EQ(back.tensor, loc.tensor);
  EXPECT_EQ(back.deps.op, loc.deps.op);
  EXPECT_EQ(back.deps.itile, loc.deps.itile);
  EXPECT_EQ(back.deps.otile, loc.deps.otile);
  EXPECT_EQ(back.deps.full_itile, loc.deps.full_itile);
  EXPECT_EQ(back.deps.pad_top, 1);
  EXPECT_EQ(back.deps.pad_left, 2);
  EXPECT_EQ(back.deps.pad_right, 3);
  EXPECT_EQ(back.deps.pad_bottom, 4);
  EXPECT_EQ(back.deps.dep_flag, 0);  // not stored
  EXPECT_EQ(back.deps.residual_offsets, loc.deps.residual_offsets);
  EXPECT_EQ(back.deps.consumer_tiles, loc.deps.consumer_tiles);
  EXPECT_EQ(back.batch, 1);
  EXPECT_EQ(back.channel_block, 2);
  EXPECT_EQ(back.y_offset, 3);
  EXPECT_EQ(back.x_offset, 4);
  EXPECT_TRUE(back.skip_check);
}

TEST(Location, MalformedBytesGiveTheirStatus) {
  // This prefix is valid through the tensor, so the cases built on it fail inside deps.
  const auto head = Concat({Hex("B9 08 00"), Hex(kEmptyTensor)});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  const Case cases[] = {
      {"seven members", Hex("B9 07"), "Invalid Member Count"},
      {"deps with nine", Concat({head, Hex("B9 09")}), "Invalid Member Count"},
      {"node index 39", Concat({head, Hex("B9 0A B8 27 B9 01")}), "Unexpected Variant Type"},
      {"tile with three", Concat({head, Hex("B9 0A B8 FF BE B9 03")}), "Invalid Member Count"},
      {"ends in the deps", Concat({head, Hex("B9 0A B8 FF BE"), Hex(kZeroTile)}), "Stream Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Location loc;
    const auto status = ir::DecodeFromBytes(c.bytes, &loc);
    // A status converts to true on success. The assertion ends the whole test, so the message is
    // read only from a failed status.
    ASSERT_FALSE(status);
    EXPECT_STREQ(status.GetErrorMessage(), c.want);
  }
}

}  // namespace
}  // namespace ruvo::debug

/*
 * Pins the byte tables that ComputeUpsamplingParameters builds to map output rows and columns back
 * to source positions. Node makes an operator from two height and width pairs, Params runs the
 * computation on it, and the tests compare the data bytes with hand-written hex. The height table
 * comes first and the width table follows, both made of 8-byte entries and filled up with zero
 * entries to whole rows. The last test covers inputs that are refused.
 */
#include "virtual/params/upsampling_params.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.h"
#include "support/layer_params_fixture.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::Concat;
using ruvo::testing::Hex;
using testing::ParamArch;
using testing::T;

// Both in and out are {height, width}. The tensor ids x and u matter, because the refusal messages
// quote them.
ir::Upsampling Node(std::vector<int32_t> in, std::vector<int32_t> out, const std::string& method,
                    const std::string& mode) {
  return ir::Upsampling{T("x", {1, 32, in[0], in[1]}), {}, {}, method, mode, T("u", {1, 32, out[0], out[1]})};
}

UpsamplingParameters Params(const ir::Upsampling& n, const vyn::Arch& arch = ParamArch(32)) {
  // The relations come from an empty graph, so the expected tables depend on the node and the Arch
  // alone.
  return ComputeUpsamplingParameters(n, Relations(ir::InternalGraph{}), arch);
}

// Entries: lower, upper (int16), multiplier (int16), 0, exponent.
const std::string kZero = "0000 0000 0000 00 00";

TEST(UpsamplingParameters, TablesHoldSourceIndicesAndFixedPointWeights) {
  struct Case {
    const char* name;
    ir::Upsampling node;
    std::string height, width;  // hex of each table
  };
  const std::string nearest = "0000 0000 0000 00 00  0000 0100 0000 00 00  0100 0100 0000 00 00  0100 0100 0000 00 00";
  // Values are little-endian, and a weight is multiplier / 32768 * 2^exponent. Output 1 of a 2 to
  // 4 resize lies at source 0.5, so it has lower 0, upper 1 and 0x4000, which is 0.5.
  const std::string linear = "0000 0000 0000 00 00  0000 0100 0040 00 00  0100 0100 0000 00 00  0100 0100 0040 00 00";
  // Output 0 lies at (0 + 0.5) / 2 - 0.5 = -0.25. Its floor is -1, so the weight is 0.75 (0x6000)
  // and both indices are clamped to 0. Output 1 lies at 0.25, written as 0x4000 with exponent FF,
  // that is 0.5 * 2^-1.
  const std::string half = "0000 0000 0060 00 00  0000 0100 0040 00 FF  0000 0100 0060 00 00  0100 0100 0040 00 FF";
  // Aligned corners step by (3 - 1) / (5 - 1) = 0.5. The five entries are followed by three zero
  // ones, because 32 channels hold four entries per row.
  const std::string corners = "0000 0000 0000 00 00  0000 0100 0040 00 00  0100 0100 0000 00 00  0100 0200 0040 00 00"
                              "0200 0200 0000 00 00" + kZero + kZero + kZero;
  // Nearest-neighbour reads the floor, rounded half up under align_corners.
  const std::string nearest_half = "0000 0000 0000 00 00  0000 0100 0000 00 00  0000 0100 0000 00 00  0100 0100 0000 00 00";
  // Source 0.5 must round up to 1, which is expressed as a weight of 0.5 * 2^1 = 1, so the upper
  // index is taken in full.
  const std::string nearest_corners = "0000 0000 0000 00 00  0000 0100 0040 00 01  0100 0100 0000 00 00  0100 0200 0040 00 01"
                                      "0200 0200 0000 00 00" + kZero + kZero + kZero;
  const Case cases[] = {
      {"nearest", Node({2, 2}, {4, 4}, "nearest_neighbor", "asymmetric"), nearest, nearest},
      {"nearest half pixel", Node({2, 2}, {4, 4}, "nearest_neighbor", "half_pixel"), nearest_half, nearest_half},
      {"nearest align corners", Node({3, 3}, {5, 5}, "nearest_neighbor", "align_corners"), nearest_corners, nearest_corners},
      {"bilinear", Node({2, 2}, {4, 4}, "bilinear", "asymmetric"), linear, linear},
      {"linear", Node({2, 2}, {4, 4}, "linear", "asymmetric"), linear, linear},
      {"half pixel", Node({2, 2}, {4, 4}, "bilinear", "half_pixel"), half, half},
      {"align corners", Node({3, 3}, {5, 5}, "bilinear", "align_corners"), corners, corners},
      {"align corners to one row", Node({4, 2}, {1, 4}, "bilinear", "align_corners"), kZero + kZero + kZero + kZero,
       "0000 0000 0000 00 00  0000 0100 5555 00 FF  0000 0100 5555 00 00  0100 0100 0000 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UpsamplingParameters p = Params(c.node);
    EXPECT_EQ(p.data, Concat({Hex(c.height), Hex(c.width)}));
    // The entry counts include the zero filling, so they account for the full data size.
    EXPECT_EQ(p.height_entries * 8 + p.width_entries * 8, static_cast<int32_t>(p.data.size()));
    EXPECT_EQ(p.entry_size, 8);
    EXPECT_EQ(p.offset, 0);
  }
}

TEST(UpsamplingParameters, TablesFillWholeRowsOfEntries) {
  const vyn::Arch arch = ParamArch(64);
  // With 64 channels a row holds 64 / 8 = 8 entries, so 10 output rows take 16 entries while 16
  // columns already fill two rows: (16 + 16) * 8 = 256 bytes.
  const UpsamplingParameters ten = Params(Node({5, 8}, {10, 16}, "nearest_neighbor", "asymmetric"), arch);
  EXPECT_EQ(ten.height_entries, 16);
  EXPECT_EQ(ten.width_entries, 16);
  ASSERT_EQ(ten.data.size(), 256u);
  // Entry 9 of the height table is source row 4; entries 10 to 15 are zero.
  EXPECT_EQ(std::vector<uint8_t>(ten.data.begin() + 72, ten.data.begin() + 80), Hex("0400 0400 0000 00 00"));
  EXPECT_EQ(std::vector<uint8_t>(ten.data.begin() + 80, ten.data.begin() + 128), std::vector<uint8_t>(48, 0));
}

TEST(UpsamplingParameters, RefusesMethodsSidesAndLaneCountsItCannotTable) {
  try {
    Params(Node({2, 2}, {4, 4}, "", "asymmetric"));
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown upsampling method: ");
  }
  struct Case {
    std::vector<int32_t> in, out;
    int32_t channels, w_width;
    const char* want;
  };
  // The bad sides sit just outside both ends of the range; 32767 is also the largest index an
  // int16 entry can hold. The channel cases cover a count above 8 and one below it.
  const Case cases[] = {
      {{2, 2}, {0, 4}, 32, 8, "Upsampling tensor 'u' has side 0, outside 1 to 32767"},
      {{2, 32768}, {4, 4}, 32, 8, "Upsampling tensor 'x' has side 32768, outside 1 to 32767"},
      {{2, 2}, {4, 4}, 12, 8, "Arch channels must be a multiple of 8 for upsampling tables, got 12"},
      {{2, 2}, {4, 4}, 4, 8, "Arch channels must be a multiple of 8 for upsampling tables, got 4"},
      {{2, 2}, {4, 4}, 32, 16, "Arch w_width must be 8 for layer parameters, got 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    vyn::Arch arch = ParamArch(c.channels);
    arch.w_width = c.w_width;
    EXPECT_EQ(testing::RefusalOf([&] { Params(Node(c.in, c.out, "bilinear", "asymmetric"), arch); }), c.want);
  }
  // A shape of two dimensions has no height or width to read, which surfaces as std::out_of_range
  // instead of a worded refusal.
  EXPECT_THROW(Params(ir::Upsampling{T("x", {1, 32}), {}, {}, "bilinear", "", T("u")}), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks how an architecture description in YAML becomes an Arch: from a preset name or from
 * explicit keys, with derived sizes and bit widths computed from the parameters. Most tests go
 * through Parse, which returns the result together with what the parser printed, because refusals
 * show up as an empty optional plus a message. ExplicitText spells out one preset key by key, and
 * tests change single keys of it to reach one rule at a time. The tables of presets pin parameters
 * and derived fields separately.
 */
#include "vyn/ip-api/arch.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <map>
#include <optional>
#include <string>

namespace ruvo::vyn {
namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Parses with standard output captured, so tests can read the parser's messages.
std::optional<Arch> Parse(const std::string& text, std::string* out) {
  // Capturing must be started and ended in pairs, since GoogleTest allows one capture of a stream
  // at a time. An exception from FromString would skip the end, so input that is expected to throw
  // must not come through here.
  CaptureStdout();
  std::optional<Arch> arch = Arch::FromString(text);
  *out = GetCapturedStdout();
  return arch;
}

// A known preset must parse without printing anything. For an unknown name value() throws, which
// fails the calling test instead of handing back a made-up Arch.
Arch Preset(const std::string& name) {
  std::string out;
  std::optional<Arch> arch = Parse("arch: " + name, &out);
  EXPECT_EQ(out, "");
  return arch.value();
}

// Pointers to members let one loop compare all derived fields. Their order is the column order of
// the table in the next test, so a field added or moved here needs the same change in each row
// there.
constexpr std::array<int32_t Arch::*, 27> kDerived = {
    &Arch::acc_mem_banks_per_conv,  &Arch::acc_mem_banks,          &Arch::acc_mem_size,
    &Arch::data_mem_size,           &Arch::weight_mem_size,        &Arch::data_mem_addr_bits,
    &Arch::acc_mem_addr_bits,       &Arch::conv_acc_addr_bits,     &Arch::weight_mem_addr_bits,
    &Arch::max_padded_tile_height,  &Arch::max_padded_tile_width,  &Arch::padded_tile_height_bits,
    &Arch::padded_tile_width_bits,  &Arch::channels_bits,          &Arch::tile_height_bits,
    &Arch::tile_width_bits,         &Arch::kernel_side_bits,       &Arch::pad_bits,
    &Arch::pool_window_side_bits,   &Arch::data_buffer_addr_bits,  &Arch::weight_buffer_addr_bits,
    &Arch::tile_stride_bits,        &Arch::image_width_bits,       &Arch::stride_bits,
    &Arch::weight_count_bits,       &Arch::reduction_chain_bits,   &Arch::header_field_bits,
};

TEST(Arch, DerivedFieldsOfEveryPreset) {
  struct Case {
    const char* preset;
    std::array<int32_t, 27> derived;
  };
  // Traced for the first row, which has 2 convolution, 2 depthwise and 1 activation unit: 2 x (2 +
  // 2) / 1 = 8 accumulator banks, times 512 words is 4096, which takes 12 address bits. Data
  // memory is 6 x 8192 = 49152, between 2^15 and 2^16, so it takes 16 bits. A size of exactly
  // 65536, as in the second row, also takes 16, because its addresses end at 65535.
  const Case cases[] = {
      {"VYNK101S0001", {2, 8, 4096, 49152, 49152, 16, 12, 10, 16, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32}},
      {"VYNK102L0001", {2, 8, 4096, 65536, 65536, 16, 12, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32}},
      {"VYNK103S0001", {2, 4, 4096, 49152, 49152, 16, 12, 11, 16, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32}},
      {"VYNK104L0001", {2, 4, 2048, 65536, 65536, 16, 11, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32}},
      {"VYNK105L0001", {2, 10, 5120, 131072, 131072, 17, 13, 10, 17, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32}},
      {"VYNK102L0002", {2, 4, 2048, 65536, 65536, 16, 11, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32}},
      {"VYNK104L0002", {2, 2, 1024, 65536, 65536, 16, 10, 10, 16, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 1, 32}},
      {"VYNK105L0002", {2, 6, 3072, 131072, 131072, 17, 12, 10, 17, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 3, 32}},
      {"VYNK102L0003", {2, 4, 2048, 65536, 65536, 16, 11, 10, 16, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 14, 1, 32}},
      {"VYNK104L0003", {2, 2, 1024, 65536, 65536, 16, 10, 10, 16, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 14, 1, 32}},
      {"VYNK105L0003", {2, 6, 3072, 131072, 131072, 17, 12, 10, 17, 96, 96, 8, 8, 6, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 13, 3, 32}},
      {"VYNK101S0002", {2, 4, 2048, 49152, 49152, 16, 11, 10, 16, 80, 80, 8, 8, 6, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 13, 1, 32}},
      {"VYNK106L0001", {2, 6, 3072, 65536, 65536, 16, 12, 10, 16, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 15, 15, 7, 14, 2, 32}},
      {"VYNT201L0001", {2, 2, 1024, 98304, 98304, 17, 10, 10, 17, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 2, 32}},
      {"VYNT202L0001", {2, 4, 2048, 131072, 131072, 17, 11, 10, 17, 80, 80, 8, 8, 7, 7, 7, 5, 5, 3, 30, 29, 11, 11, 4, 14, 3, 32}},
      {"VYNT202L0002", {2, 4, 2048, 131072, 131072, 17, 11, 10, 17, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 13, 13, 7, 14, 3, 32}},
      {"VYNT203L0001", {2, 4, 2048, 196608, 196608, 18, 11, 10, 18, 96, 96, 8, 8, 7, 7, 7, 5, 6, 6, 32, 32, 13, 13, 7, 14, 2, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    const Arch arch = Preset(c.preset);
    for (size_t i = 0; i < kDerived.size(); ++i) {
      // Counts from 1, so the number in a failure message is the column's place in the row.
      SCOPED_TRACE(i + 1);
      EXPECT_EQ(arch.*kDerived[i], c.derived[i]);
    }
  }
}

TEST(Arch, ParametersOfEveryPreset) {
  struct Case {
    const char* preset;
    // channels, banks, bank size, acc bank, limit set, weight count, axi, targets, chain,
    // conv, dw, act, tile load, tile store, weight load
    std::array<int64_t, 15> row;
    // The two enums stay outside the number row, which holds integers alone.
    Arch::MemoryPorting porting;
    Arch::WeightLoadingDirection direction;
  };
  // The fifth number of a row is no field of Arch: it picks one of the limit sets below, counted
  // from 1. The other fourteen are compared with the parsed fields in the same order.
  const Case cases[] = {
      {"VYNK101S0001", {32, 6, 8192, 512, 1, 7201, 128, 1, 1, 2, 2, 1, 1, 1, 2}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK102L0001", {64, 8, 8192, 512, 1, 14401, 256, 1, 1, 2, 2, 1, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK103S0001", {32, 6, 8192, 1024, 1, 7201, 128, 1, 1, 1, 1, 1, 1, 1, 2}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK104L0001", {64, 8, 8192, 512, 1, 14401, 256, 1, 1, 1, 1, 1, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK105L0001", {32, 16, 8192, 512, 1, 7201, 256, 1, 1, 6, 4, 2, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK102L0002", {64, 8, 8192, 512, 1, 14401, 256, 2, 2, 2, 0, 1, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK104L0002", {64, 8, 8192, 512, 1, 14401, 256, 1, 1, 1, 0, 1, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK105L0002", {32, 16, 8192, 512, 1, 7201, 256, 4, 6, 6, 0, 2, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK102L0003", {64, 8, 8192, 512, 2, 14401, 256, 2, 2, 2, 0, 1, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK104L0003", {64, 8, 8192, 512, 2, 14401, 256, 1, 1, 1, 0, 1, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK105L0003", {32, 16, 8192, 512, 2, 7201, 256, 4, 6, 6, 0, 2, 1, 1, 3}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK101S0002", {32, 6, 8192, 512, 1, 7201, 128, 1, 2, 2, 0, 1, 1, 1, 2}, Arch::TrueDual, Arch::Horizontal},
      {"VYNK106L0001", {64, 8, 8192, 512, 2, 14401, 512, 2, 3, 3, 0, 1, 1, 1, 2}, Arch::TrueDual, Arch::Vertical},
      {"VYNT201L0001", {64, 24, 4096, 512, 1, 14401, 256, 4, 4, 4, 0, 4, 2, 2, 4}, Arch::OnePort, Arch::Horizontal},
      {"VYNT202L0001", {64, 32, 4096, 512, 1, 14401, 256, 4, 6, 6, 0, 3, 2, 2, 4}, Arch::OnePort, Arch::Horizontal},
      {"VYNT202L0002", {64, 32, 4096, 512, 3, 14401, 256, 6, 6, 6, 0, 3, 2, 2, 4}, Arch::OnePort, Arch::Horizontal},
      {"VYNT203L0001", {64, 48, 4096, 512, 3, 14401, 256, 4, 4, 8, 0, 4, 2, 2, 4}, Arch::OnePort, Arch::Horizontal},
  };
  // max_pad, max_stride, max_pool_window_side, max_image_width and the two buffer sizes.
  const std::array<int64_t, 6> limit_sets[] = {
      {15, 4, 7, 2048, 1073741824, 536870912},
      {31, 32, 63, 32768, 4294967296, 4294967296},
      {31, 32, 63, 8192, 4294967296, 4294967296},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    const Arch a = Preset(c.preset);
    // The expected limit-set number is copied into the actual row so that both arrays line up;
    // what it stands for is compared through limits further down. The arrays use 64 bits because
    // the buffer sizes, up to 4294967296, do not fit in 32.
    const std::array<int64_t, 15> row = {a.channels, a.data_mem_banks, a.data_mem_bank_size, a.acc_mem_bank_size,
                                         c.row[4], a.max_weight_count, a.axi_data_width, a.num_data_targets,
                                         a.reduction_chain_length, a.convolution_unit_count,
                                         a.depthwise_conv_unit_count, a.act_unit_count, a.tile_load_unit_count,
                                         a.tile_store_unit_count, a.weight_load_unit_count};
    EXPECT_EQ(row, c.row);
    const std::array<int64_t, 6> limits = {a.max_pad, a.max_stride, a.max_pool_window_side, a.max_image_width,
                                           a.max_data_buffer_size, a.max_weight_buffer_size};
    // Set numbers start at 1 and array indexes at 0, hence the subtraction.
    EXPECT_EQ(limits, limit_sets[c.row[4] - 1]);
    // In every preset the weight memory has the shape of the data memory, so the table has no
    // columns for it. Explicit keys can set the two apart.
    EXPECT_EQ(a.weight_mem_banks, a.data_mem_banks);
    EXPECT_EQ(a.weight_mem_bank_size, a.data_mem_bank_size);
    const std::array<int32_t, 7> common = {a.a_width, a.acc_width, a.w_width, a.max_tile_height,
                                           a.max_tile_width, a.max_kernel_side, a.data_row_merge};
    // These seven values are shared by all presets, which is why they are checked once here and
    // not repeated per row.
    EXPECT_EQ(common, (std::array<int32_t, 7>{8, 32, 8, 64, 64, 15, 8}));
    EXPECT_EQ(a.memory_porting, c.porting);
    EXPECT_EQ(a.weight_loading_direction, c.direction);
  }
}

// The explicit keys with the values of "VYNT202L0002", with keys replaced,
// added or (for an empty value) removed.
std::string ExplicitText(const std::map<std::string, std::string>& changes = {}) {
  // A std::map keeps the keys sorted by name, so the text comes out in the same order for the same
  // changes. Parser messages with a line number depend on that order, and a new key that sorts
  // early would shift them.
  std::map<std::string, std::string> keys = {
      {"channels", "64"}, {"a_width", "8"}, {"acc_width", "32"}, {"w_width", "8"},
      {"data_mem_banks", "32"}, {"data_mem_bank_size", "4096"}, {"weight_mem_banks", "32"},
      {"weight_mem_bank_size", "4096"}, {"acc_mem_bank_size", "512"}, {"max_tile_height", "64"},
      {"max_tile_width", "64"}, {"max_kernel_side", "15"}, {"max_pad", "31"}, {"max_stride", "32"},
      {"max_pool_window_side", "63"}, {"max_image_width", "8192"}, {"max_data_buffer_size", "4294967296"},
      {"max_weight_buffer_size", "4294967296"}, {"max_weight_count", "14401"}, {"axi_data_width", "256"},
      {"convolution_unit_count", "6"}, {"depthwise_conv_unit_count", "0"}, {"act_unit_count", "3"},
      {"tile_load_unit_count", "2"}, {"tile_store_unit_count", "2"}, {"weight_load_unit_count", "4"},
      {"memory_porting", "OnePort"}, {"data_row_merge", "8"}, {"num_data_targets", "6"},
      {"reduction_chain_length", "6"}, {"weight_loading_direction", "Horizontal"},
  };
  for (const auto& [key, value] : changes) {
    // An empty value removes the key altogether. It does not write a key with a null value, which
    // the parser treats differently from an absent one.
    if (value.empty()) {
      keys.erase(key);
    } else {
      keys[key] = value;
    }
  }
  std::string text;
  for (const auto& [key, value] : keys) text += key + ": " + value + "\n";
  return text;
}

TEST(Arch, ExplicitKeysEqualTheirPreset) {
  std::string out;
  // No arch key is present, so each value here is read from its own key, and equality with the
  // preset shows that both ways lead to the same parameters.
  const std::optional<Arch> arch = Parse(ExplicitText(), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(*arch, Preset("VYNT202L0002"));
  EXPECT_TRUE(IsOlvet1(*arch));
  // 6 convolution units with 2 banks each, shared by 3 activation units, give 12 / 3 = 4. The
  // buffer size of 2^32 takes 32 address bits.
  EXPECT_EQ(arch->acc_mem_banks, 4);
  EXPECT_EQ(arch->weight_buffer_addr_bits, 32);
}

TEST(Arch, EqualityLooksAtEveryParameterOnly) {
  // IsOlvet1 goes by parameters, not by the preset name: it accepts the explicit text as well, and
  // it turns down an Arch as soon as one of the values below differs.
  const Arch base = Preset("VYNT202L0002");
  EXPECT_TRUE(IsOlvet1(base));
  EXPECT_FALSE(IsOlvet1(Preset("VYNT202L0001")));
  EXPECT_FALSE(IsOlvet1(Preset("VYNK101S0001")));
  // Each of these changes one parameter only.
  const std::map<std::string, std::string> changes[] = {
      {{"channels", "32"}},        {{"max_data_buffer_size", "4294967297"}}, {{"weight_load_unit_count", "3"}},
      {{"memory_porting", "TrueDual"}}, {{"weight_loading_direction", "Vertical"}}, {{"data_row_merge", "4"}},
      {{"reduction_chain_length", "5"}},
  };
  // Chain length 5 needs 3 bits just as 6 does, so that case differs in the parameter while its
  // bit width stays the same; comparing derived widths would miss it.
  for (const auto& change : changes) {
    SCOPED_TRACE(change.begin()->first);
    std::string out;
    const std::optional<Arch> arch = Parse(ExplicitText(change), &out);
    ASSERT_TRUE(arch.has_value()) << out;
    EXPECT_NE(*arch, base);
    EXPECT_FALSE(IsOlvet1(*arch));
  }
}

TEST(Arch, DerivedFieldRules) {
  // Each case changes a few explicit keys and names the one field to look at, so a failure points
  // to a single rule.
  struct Case {
    std::map<std::string, std::string> change;
    int32_t Arch::*field;
    int32_t want;
  };
  // Accumulator banks multiply before dividing: 2 x 2 / 3 gives 1, where dividing first would give
  // 0. Chain bits are the base-2 logarithm rounded up, but at least 1: lengths 0 to 2 give 1, 3
  // and 4 give 2, 6 gives 3. channels_bits is that logarithm plus 1, so 64 gives 7, and -1, taken
  // as an unsigned 64-bit number, gives 64 + 1 = 65. The last two cases reach 2147483615 + 32 =
  // 2^31 - 1 and 67108863 x 32 = 2^31 - 32.
  const Case cases[] = {
      {{{"convolution_unit_count", "6"}, {"depthwise_conv_unit_count", "4"}, {"act_unit_count", "2"}},
       &Arch::acc_mem_banks, 10},
      {{{"convolution_unit_count", "6"}, {"depthwise_conv_unit_count", "0"}, {"act_unit_count", "3"}},
       &Arch::acc_mem_banks, 4},
      {{{"convolution_unit_count", "3"}, {"depthwise_conv_unit_count", "0"}, {"act_unit_count", "1"}},
       &Arch::acc_mem_banks, 6},
      {{{"convolution_unit_count", "2"}, {"depthwise_conv_unit_count", "0"}, {"act_unit_count", "3"}},
       &Arch::acc_mem_banks, 1},
      {{{"reduction_chain_length", "0"}}, &Arch::reduction_chain_bits, 1},
      {{{"reduction_chain_length", "1"}}, &Arch::reduction_chain_bits, 1},
      {{{"reduction_chain_length", "2"}}, &Arch::reduction_chain_bits, 1},
      {{{"reduction_chain_length", "3"}}, &Arch::reduction_chain_bits, 2},
      {{{"reduction_chain_length", "4"}}, &Arch::reduction_chain_bits, 2},
      {{{"reduction_chain_length", "6"}}, &Arch::reduction_chain_bits, 3},
      {{{"channels", "32"}}, &Arch::channels_bits, 6},
      {{{"channels", "64"}}, &Arch::channels_bits, 7},
      // Narrowed to the low 32 bits, then the field is derived from 64.
      {{{"channels", "4294967360"}}, &Arch::channels_bits, 7},
      {{{"channels", "0x40"}}, &Arch::channels, 64},
      {{{"channels", "-1"}}, &Arch::channels_bits, 65},
      {{{"max_image_width", "8193"}}, &Arch::tile_stride_bits, 14},
      {{{"max_image_width", "8193"}}, &Arch::image_width_bits, 14},
      // The largest sums and products that still fit in 31 bits.
      {{{"max_tile_height", "2147483615"}}, &Arch::max_padded_tile_height, 2147483647},
      {{{"data_mem_bank_size", "67108863"}}, &Arch::data_mem_size, 2147483616},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ExplicitText(c.change));
    std::string out;
    const std::optional<Arch> arch = Parse(ExplicitText(c.change), &out);
    ASSERT_TRUE(arch.has_value()) << out;
    EXPECT_EQ((*arch).*c.field, c.want);
  }
}

// Refusals come in two kinds. Text that YAML reads as a scalar, as nothing or as a list is turned
// down at once with a message quoting it. Trouble with a key or with a derived field is raised as
// an exception inside the parser, caught there and printed behind kCaught. In both kinds the
// caller gets an empty optional and no exception.
TEST(Arch, ParserMessages) {
  // The whole output is compared, including the leading space and the final newline, so a change
  // in the parser's wording has to be repeated here.
  const std::string kCaught = " ERROR: caught exception during arch parsing: ";
  // A missing key gives a bare conversion error, while a malformed value also gives its line and
  // column. The lower-case preset name matches no preset, so parsing goes on to the explicit keys,
  // finds none and ends in the bare form. The names of the enum values are case-sensitive too.
  struct Case {
    std::string text;
    std::string out;
  };
  // The overflow cases sit at or just past 2^31. 1073741824 convolution units give 2 x 2^30 =
  // 2^31, refused although dividing by the 3 activation units would bring it back into range, so
  // the product itself is checked. 65536 x 65536 = 2^32 would wrap to 0 in 32 bits. A tile height
  // of 2147483616 plus 32 is 2^31, one above the largest accepted height. For max_stride the width
  // would be small, so the refusal concerns a value on the way to it.
  const Case cases[] = {
      {"VYNK101S0001", "ERROR parsing architecture: string 'VYNK101S0001' does not have YAML format.\n"},
      {"", "ERROR parsing architecture: string '' does not have YAML format.\n"},
      {"[1, 2]", "ERROR parsing architecture: string '[1, 2]' does not have YAML format.\n"},
      {"arch: vynk101s0001", kCaught + "bad conversion\n"},
      {"arch: [VYNK101S0001]", kCaught + "yaml-cpp: error at line 1, column 7: bad conversion\n"},
      // yaml-cpp marks a null value at the start of its document.
      {"arch:", kCaught + "yaml-cpp: error at line 1, column 1: bad conversion\n"},
      {ExplicitText({{"memory_porting", "onePort"}}), kCaught + "incorrect memory porting mode: onePort\n"},
      {ExplicitText({{"weight_loading_direction", "vertical"}}),
       kCaught + "incorrect weight memory loading direction: vertical\n"},
      {ExplicitText({{"acc_width", ""}}), kCaught + "bad conversion\n"},
      // Keys are written in name order, so acc_width is on line 3.
      {ExplicitText({{"acc_width", "3x"}}), kCaught + "yaml-cpp: error at line 3, column 12: bad conversion\n"},
      {ExplicitText({{"act_unit_count", "0"}}), kCaught + "act_unit_count must be at least 1, got 0\n"},
      {ExplicitText({{"act_unit_count", "-1"}}), kCaught + "act_unit_count must be at least 1, got -1\n"},
      {ExplicitText({{"max_data_buffer_size", "0"}}), kCaught + "max_data_buffer_size must be at least 1, got 0\n"},
      {ExplicitText({{"max_weight_buffer_size", "-8"}}),
       kCaught + "max_weight_buffer_size must be at least 1, got -8\n"},
      {ExplicitText({{"convolution_unit_count", "2147483647"}, {"depthwise_conv_unit_count", "1"}}),
       kCaught + "architecture field acc_mem_banks does not fit in 31 bits\n"},
      {ExplicitText({{"convolution_unit_count", "1073741824"}}),
       kCaught + "architecture field acc_mem_banks does not fit in 31 bits\n"},
      {ExplicitText({{"acc_mem_bank_size", "1073741824"}}),
       kCaught + "architecture field acc_mem_size does not fit in 31 bits\n"},
      {ExplicitText({{"data_mem_bank_size", "67108864"}}),
       kCaught + "architecture field data_mem_size does not fit in 31 bits\n"},
      {ExplicitText({{"weight_mem_banks", "65536"}, {"weight_mem_bank_size", "65536"}}),
       kCaught + "architecture field weight_mem_size does not fit in 31 bits\n"},
      {ExplicitText({{"max_tile_height", "2147483616"}}),
       kCaught + "architecture field max_padded_tile_height does not fit in 31 bits\n"},
      {ExplicitText({{"max_tile_width", "2147483647"}}),
       kCaught + "architecture field max_padded_tile_width does not fit in 31 bits\n"},
      {ExplicitText({{"max_stride", "2147483647"}}),
       kCaught + "architecture field stride_bits does not fit in 31 bits\n"},
      {ExplicitText({{"max_pool_window_side", "2147483647"}}),
       kCaught + "architecture field pool_window_side_bits does not fit in 31 bits\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    // An empty result alone is not enough, since each refusal must also print the message for its
    // own cause.
    EXPECT_FALSE(Parse(c.text, &out).has_value());
    EXPECT_EQ(out, c.out);
  }
}

TEST(Arch, PresetNameForms) {
  // Single and double quotes are YAML syntax and not part of the name, so the quoted forms have to
  // select the same preset as the plain one.
  const Arch want = Preset("VYNK101S0001");
  // Any further keys are ignored once a preset is named, malformed ones too.
  const std::string texts[] = {"arch: 'VYNK101S0001'", "arch: \"VYNK101S0001\"",
                               "arch: VYNK101S0001\nchannels: [1]\nmemory_porting: nonsense\nunknown: 3"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    std::string out;
    const std::optional<Arch> arch = Parse(text, &out);
    ASSERT_TRUE(arch.has_value());
    EXPECT_EQ(*arch, want);
    EXPECT_EQ(out, "");
  }
  // A name that is no preset leaves the explicit keys to decide.
  std::string out;
  // This succeeds because the explicit keys are complete. An unknown name prints no warning of its
  // own, and with keys missing it would surface as a conversion error.
  const std::optional<Arch> arch = Parse(ExplicitText({{"arch", "VYNX"}}), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(*arch, Preset("VYNT202L0002"));
}

TEST(Arch, OptionalAndDeprecatedKeys) {
  std::string out;
  // With both keys absent the defaults are TrueDual and Horizontal. The explicit text normally
  // sets OnePort, so the first check shows that the default and not a leftover value is used.
  std::optional<Arch> arch =
      Parse(ExplicitText({{"memory_porting", ""}, {"weight_loading_direction", ""}}), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(arch->memory_porting, Arch::TrueDual);
  EXPECT_EQ(arch->weight_loading_direction, Arch::Horizontal);

  // SimpleDual occurs in no preset, so this is where its spelling is tied to the enum value.
  arch = Parse(ExplicitText({{"memory_porting", "SimpleDual"}, {"weight_loading_direction", "Vertical"}}), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(arch->memory_porting, Arch::SimpleDual);
  EXPECT_EQ(arch->weight_loading_direction, Arch::Vertical);

  // The old spelling a_widht is still read, and using it prints this warning without failing the
  // parse. Here it stands in for the removed a_width.
  const std::string kWarning = " WARNING arch.yaml key 'a_widht' has been deprecated.\n";
  arch = Parse(ExplicitText({{"a_width", ""}, {"a_widht", "8"}}), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(out, kWarning);
  EXPECT_EQ(arch->a_width, 8);
  // When both spellings are given the deprecated one wins, so the result is 6 and not 8.
  arch = Parse(ExplicitText({{"a_width", "8"}, {"a_widht", "6"}}), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(out, kWarning);
  EXPECT_EQ(arch->a_width, 6);

  // 8589934592 is 2^33, beyond any 32-bit integer, so the buffer size has to be kept in 64 bits.
  // Its address width becomes 33.
  arch = Parse(ExplicitText({{"max_data_buffer_size", "8589934592"}}), &out);
  ASSERT_TRUE(arch.has_value());
  EXPECT_EQ(arch->max_data_buffer_size, 8589934592);
  EXPECT_EQ(arch->data_buffer_addr_bits, 33);
}

// A syntax error is the one failure here that leaves FromString as an exception: the list is never
// closed, so there is no document to inspect. The call bypasses Parse, whose capture of standard
// output would otherwise stay open.
TEST(Arch, TextThatIsNotYamlThrows) {
  EXPECT_THROW(Arch::FromString("arch: [VYNK101S0001"), YAML::ParserException);
}

TEST(Arch, GetOptional) {
  // The four keys cover a string, a number, a null and a list.
  const YAML::Node node = YAML::Load("a: text\nb: 12\nc:\nd: [1]");
  EXPECT_EQ(GetOptional<std::string>(node, "a", "x"), "text");
  // The type asked for decides the conversion, so a number can be read as the string it was
  // written as.
  EXPECT_EQ(GetOptional<std::string>(node, "b", "x"), "12");
  EXPECT_EQ(GetOptional<std::string>(node, "absent", "x"), "x");
  // The default stands in for an absent key and for nothing else. A key that is present but null,
  // or that holds a list, throws, so a half-written entry is not mistaken for one left out.
  EXPECT_THROW(GetOptional<std::string>(node, "c", "x"), YAML::TypedBadConversion<std::string>);
  EXPECT_THROW(GetOptional<std::string>(node, "d", "x"), YAML::TypedBadConversion<std::string>);
}

}  // namespace
}  // namespace ruvo::vyn

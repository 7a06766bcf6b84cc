/*
 * Checks the architecture queries in two forms: C++ functions that take YAML text and answer with
 * a bool or an optional string, and plain _Py functions that take pointers and answer with an int
 * and a caller's buffer. The two int results read in opposite ways: a support query gives 1 for
 * yes, while a parameter query gives 0 for found and 1 for no value. Where the C++ support query
 * throws on malformed YAML, the _Py form turns that into its negative answer.
 */
#include "rvyn_arch.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <optional>
#include <string>

namespace ruvo {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

TEST(ArchQueries, SupportsOperator) {
  struct Case {
    const char* arch;
    const char* op;
    bool want;
  };
  // The only refusal is one operator name on one preset. The names one letter shorter and one
  // letter longer show that the match is on the whole name, and an unknown operator counts as
  // supported.
  const Case cases[] = {
      {"arch: VYNT202L0002", "TransposedConv2d", false},
      {"arch: VYNT202L0002", "TransposedConv2", true},
      {"arch: VYNT202L0002", "TransposedConv2dX", true},
      {"arch: VYNT202L0002", "NoSuchOperator", true},
      {"arch: VYNT202L0001", "TransposedConv2d", true},
      {"arch: VYNK101S0001", "TransposedConv2d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + c.op);
    EXPECT_EQ(ArchSupportsOperator(c.arch, c.op), c.want);
    EXPECT_EQ(ArchSupportsOperator_Py(c.arch, c.op), c.want ? 1 : 0);
  }
}

TEST(ArchQueries, UnusableTextSupportsNothing) {
  CaptureStdout();
  EXPECT_FALSE(ArchSupportsOperator("VYNT202L0002", "Conv2d"));
  EXPECT_EQ(GetCapturedStdout(), "ERROR parsing architecture: string 'VYNT202L0002' does not have YAML format.\n");
  // Broken YAML throws here, unlike the bare word above, which prints a message and returns false.
  // The plain form reports both broken text and null pointers as 0.
  EXPECT_THROW(ArchSupportsOperator("arch: [", "Conv2d"), YAML::ParserException);
  EXPECT_EQ(ArchSupportsOperator_Py("arch: [", "Conv2d"), 0);
  EXPECT_EQ(ArchSupportsOperator_Py(nullptr, "Conv2d"), 0);
  EXPECT_EQ(ArchSupportsOperator_Py("arch: VYNK101S0001", nullptr), 0);
}

TEST(ArchQueries, Parameters) {
  struct Case {
    const char* preset;
    const char* key;
    std::optional<std::string> want;
  };
  // Numbers come back as decimal text, and 4294967296 (2^32) needs more than 32 bits. Keys without
  // a value give nullopt rather than an empty string; "Channels" fails because keys are
  // case-sensitive.
  const Case cases[] = {
      {"VYNK101S0001", "max_weight_count", "7201"},
      {"VYNK102L0001", "max_weight_count", "14401"},
      {"VYNK106L0001", "axi_data_width", "512"},
      {"VYNT202L0002", "max_data_buffer_size", "4294967296"},
      {"VYNK101S0001", "max_weight_buffer_size", "536870912"},
      {"VYNT203L0001", "convolution_unit_count", "8"},
      {"VYNT201L0001", "act_unit_count", "4"},
      {"VYNK105L0002", "reduction_chain_length", "6"},
      {"VYNK101S0001", "data_row_merge", "8"},
      {"VYNK101S0001", "memory_porting", std::nullopt},
      {"VYNK101S0001", "weight_loading_direction", std::nullopt},
      {"VYNK101S0001", "a_widht", std::nullopt},
      {"VYNK101S0001", "acc_mem_banks", std::nullopt},
      {"VYNK101S0001", "Channels", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.preset) + " " + c.key);
    EXPECT_EQ(QueryArchParameter(std::string("arch: ") + c.preset, c.key), c.want);
  }
}

TEST(ArchQueries, NegativeValuesKeepTheirSign) {
  std::string text = "arch: none\n";
  for (const char* key :
       {"channels", "a_width", "acc_width", "w_width", "data_mem_banks", "data_mem_bank_size", "weight_mem_banks",
        "weight_mem_bank_size", "acc_mem_bank_size", "max_tile_height", "max_tile_width", "max_kernel_side",
        "max_pad", "max_stride", "max_pool_window_side", "max_image_width", "max_data_buffer_size",
        "max_weight_buffer_size", "max_weight_count", "axi_data_width", "convolution_unit_count",
        "depthwise_conv_unit_count", "act_unit_count", "tile_load_unit_count", "tile_store_unit_count",
        "weight_load_unit_count", "data_row_merge", "num_data_targets"}) {
    text += std::string(key) + ": 1\n";
  }
  // This is the smallest 32-bit integer, whose magnitude has no positive 32-bit counterpart, so
  // formatting it by negating an int first would overflow.
  EXPECT_EQ(QueryArchParameter(text + "reduction_chain_length: -2147483648", "reduction_chain_length"),
            "-2147483648");
}

TEST(ArchQueries, PlainParameterBuffer) {
  std::array<char, 4> small;
  small.fill('x');
  EXPECT_EQ(QueryArchParameter_Py("arch: VYNK102L0001", "max_weight_count", small.data(), small.size()), 0);
  // "14401" has five digits, but four bytes hold only three plus the terminator. The cut value
  // still returns 0, so a caller cannot detect truncation from the result.
  EXPECT_EQ(small, (std::array<char, 4>{'1', '4', '4', '\0'}));

  std::array<char, 16> wide;
  wide.fill('x');
  EXPECT_EQ(QueryArchParameter_Py("arch: VYNK102L0001", "channels", wide.data(), wide.size()), 0);
  std::array<char, 16> want{};
  want[0] = '6';
  want[1] = '4';
  // The rest of the buffer is zeroed too: "64" is followed by fourteen zero bytes, with none of
  // the 'x' filler left.
  EXPECT_EQ(wide, want);

  // A bound of 0 writes nothing, and a value still counts as found.
  small.fill('x');
  EXPECT_EQ(QueryArchParameter_Py("arch: VYNK102L0001", "channels", small.data(), 0), 0);
  EXPECT_EQ(small, (std::array<char, 4>{'x', 'x', 'x', 'x'}));
}

TEST(ArchQueries, PlainParameterWithoutAValueZeroesTheBuffer) {
  struct Case {
    const char* arch;
    const char* key;
  };
  const Case cases[] = {
      {"arch: VYNK102L0001", "memory_porting"},
      {"arch: VYNK102L0001", "no_such_key"},
      {"arch: [VYNK102L0001", "channels"},
      {"VYNK102L0001", "channels"},
      {nullptr, "channels"},
      {"arch: VYNK102L0001", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arch == nullptr ? "null" : c.arch);
    std::array<char, 4> out;
    out.fill('x');
    // Text that is not a YAML mapping prints an error to stdout; capturing and dropping it keeps
    // the test log readable.
    CaptureStdout();
    EXPECT_EQ(QueryArchParameter_Py(c.arch, c.key, out.data(), out.size()), 1);
    GetCapturedStdout();
    EXPECT_EQ(out, (std::array<char, 4>{}));
  }
  // A null buffer gives 1 even though the preset has a value for this key.
  EXPECT_EQ(QueryArchParameter_Py("arch: VYNK102L0001", "channels", nullptr, 4), 1);
}

// The lookup by plain name succeeds only if the functions have C linkage and are visible in the
// dynamic symbol table, which callers that load symbols by name depend on.
TEST(ArchQueries, PlainFormsAreExportedUnmangled) {
  EXPECT_NE(dlsym(RTLD_DEFAULT, "ArchSupportsOperator_Py"), nullptr);
  EXPECT_NE(dlsym(RTLD_DEFAULT, "QueryArchParameter_Py"), nullptr);
}

}  // namespace
}  // namespace ruvo

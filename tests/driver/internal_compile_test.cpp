/*
 * Tests two steps of the compile driver without running a whole compile. Validate is held to its
 * exact refusal and warning texts for the accumulator tile limits. PassUpdateSubkernelParams is
 * checked for moving packed parameters into the lowered functions and, in wide kernel mode, for
 * changing both the bytes and the load address that refers to them.
 */
#include "driver/internal_compile.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "config/ccfg.h"
#include "hv_compile.h"
#include "support/lowered_program.h"
#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using ruvo::testing::RefusalOf;

// Puts the two tile limits in front, so that a test writes only the options it is about.
CCfg ConfigOf(const std::string& yaml) {
  auto config = CCfg::FromString("max_tile_height: 8\nmax_tile_width: 8\n" + yaml);
  EXPECT_TRUE(config.has_value());
  return *config;
}

// The area is compared with the bank size of 256: 16x16 = 256 fits exactly and is silent, 16x15 =
// 240 is accepted with a warning, and 17x16 = 272 is refused.
TEST(Validate, AccumulatorTileAgainstTheBank) {
  vyn::Arch arch = testing::SixteenLanes();
  arch.acc_mem_bank_size = 256;
  struct Case {
    int height, width;
    const char* warning;  // logged, or "" for none
    const char* refusal;  // thrown, or "" for none
  };
  const Case cases[] = {
      {16, 16, "", ""},
      {16, 15, "Suboptimal acc tile area: 16x15<256.", ""},
      {17, 16, "",
       "Check failed: small_tile_area <= arch.acc_mem_bank_size (272 vs. 256) "
       "Acc tile area exceeds acc bank size: 17x16 vs 256"},
      // 3.6e9 wraps negative in 32 bits, which would pass as a small tile.
      {60000, 60000, "",
       "Check failed: small_tile_area <= arch.acc_mem_bank_size (3600000000 vs. 256) "
       "Acc tile area exceeds acc bank size: 60000x60000 vs 256"},
  };
  InitLoggingConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + "x" + std::to_string(c.width));
    const CCfg config = ConfigOf("use_small_acc_mem: true\nmax_acc_tile_height: " + std::to_string(c.height) +
                                 "\nmax_acc_tile_width: " + std::to_string(c.width) + "\n");
    ::testing::internal::CaptureStderr();
    // Stays empty when Validate returns, which is what the accepted cases expect.
    std::string refusal;
    try {
      Validate(arch, config);
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
    // Read after the catch, so the capture ends both when Validate returns and when it refuses.
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refusal, c.refusal);
    if (*c.warning == '\0') {
      // The search is case-sensitive: it finds the warning's "acc tile area" but not the "Acc tile
      // area" of a refusal.
      EXPECT_EQ(log.find("acc tile area"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.warning), std::string::npos) << log;
      EXPECT_NE(log.find("Is is recommended to increase max_acc_tile_height and max_acc_tile_width so that "
                         "the area is equal to 256"),
                std::string::npos)
          << log;
    }
  }
  // Without the option the limits are not looked at.
  EXPECT_NO_THROW(Validate(arch, ConfigOf("max_acc_tile_height: 60000\nmax_acc_tile_width: 60000\n")));
}

TEST(PassUpdateSubkernelParams, HandsEachFunctionItsParametersReLaidForWideKernels) {
  vyn::Arch arch = testing::SixteenLanes();
  arch.channels = 2;  // four bytes per kernel point
  // 2 rows x 3 columns x 4 bytes per point make 24 bytes. Each byte holds its own index, so the
  // expected result shows where each byte came from.
  std::vector<uint8_t> packed(24);
  for (size_t i = 0; i < packed.size(); ++i) packed[i] = static_cast<uint8_t>(i);
  instructions::LoadWeight column2;  // of a 2-row, 3-column kernel at 0
  column2.wkm_idx = 2;
  column2.wkm_height = 2;
  column2.wkm_width = 3;
  // The size stays 24, but some groups of four appear twice, such as 4 to 7, and bytes 8 to 15 are
  // gone.
  const std::vector<uint8_t> relaid = {0,  1,  2,  3,  4,  5,  6,  7,  4,  5,  6,  7,
                                       16, 17, 18, 19, 16, 17, 18, 19, 20, 21, 22, 23};
  // Everything is built anew for each mode, because the pass changes both maps.
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    std::map<std::string, SubGraphParameters> parameters;
    parameters["net"].packed_params = packed;
    std::map<std::string, FuncLow> functions;
    functions["net"].subfunctions.emplace_back().code.push_back({column2, {}});
    functions["other"];  // no parameters of its own
    PassUpdateSubkernelParams(parameters, functions, arch,
                              ConfigOf(std::string("scheduler_config:\n  wide_kernel_mode: ") +
                                       (wide ? "true" : "false") + "\n"));
    EXPECT_EQ(functions["net"].params, wide ? relaid : packed);
    // The address has to follow the new layout: the load of column 2 starts at byte 8 in wide mode
    // and at 0 otherwise.
    EXPECT_EQ(std::get<instructions::LoadWeight>(functions["net"].subfunctions[0].code[0].instruction).buff_addr,
              wide ? 8 : 0);
    // The bytes now belong to the function, and the source is left empty.
    EXPECT_TRUE(parameters["net"].packed_params.empty());
    EXPECT_TRUE(functions["other"].params.empty());
    // The test never added this entry; the pass leaves one behind for a function without
    // parameters.
    EXPECT_EQ(parameters.count("other"), 1u);
  }
}

}  // namespace
}  // namespace ruvo::compile

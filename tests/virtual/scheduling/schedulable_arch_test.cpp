/*
 * Checks that CheckSchedulableArch refuses architectures whose unit counts, bank counts or sizes
 * cannot be scheduled, and accepts the presets. The first test spoils a small architecture in one
 * way per case and looks for the expected field name in the message of the std::invalid_argument.
 * The second parses each preset by name and expects no exception.
 */
#include "virtual/scheduling/schedulable_arch.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/test_arch.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

TEST(SchedulableArch, ArchitecturesTheSchedulerWouldDivideByAreRefused) {
  struct Case {
    const char* field;
    std::function<void(vyn::Arch&)> spoil;
  };
  const Case kCases[] = {
      {"act_unit_count", [](vyn::Arch& a) { a.act_unit_count = 0; }},
      {"convolution_unit_count", [](vyn::Arch& a) { a.convolution_unit_count = 0; }},
      {"tile_load_unit_count", [](vyn::Arch& a) { a.tile_load_unit_count = 0; }},
      {"tile_store_unit_count", [](vyn::Arch& a) { a.tile_store_unit_count = -1; }},
      {"weight_load_unit_count", [](vyn::Arch& a) { a.weight_load_unit_count = 0; }},
      {"convolution_unit_count", [](vyn::Arch& a) { a.act_unit_count = 2; }},
      {"depthwise_conv_unit_count",
       [](vyn::Arch& a) {
         // Four convolution units split evenly over two act units, so the refusal has to come from
         // the single depthwise unit, which does not (1 % 2 = 1).
         a.convolution_unit_count = 4;
         a.act_unit_count = 2;
         a.depthwise_conv_unit_count = 1;
       }},
      {"data_mem_banks", [](vyn::Arch& a) { a.data_mem_banks = 0; }},
      {"weight_mem_banks", [](vyn::Arch& a) { a.weight_mem_banks = 0; }},
      {"data_mem_bank_size", [](vyn::Arch& a) { a.data_mem_bank_size = 0; }},
      {"weight_mem_bank_size", [](vyn::Arch& a) { a.weight_mem_bank_size = 0; }},
      {"acc_mem_bank_size", [](vyn::Arch& a) { a.acc_mem_bank_size = 0; }},
      {"axi_data_width", [](vyn::Arch& a) { a.axi_data_width = 0; }},
      {"reduction_chain_length", [](vyn::Arch& a) { a.reduction_chain_length = 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.field);
    // Built anew for each case, so that one case's spoiled fields do not reach the next and change
    // which field is named.
    vyn::Arch arch = vyn::testing_arch::SmallArch();
    c.spoil(arch);
    try {
      CheckSchedulableArch(arch);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  // No depthwise units at all is a usable architecture.
  vyn::Arch without_depthwise = vyn::testing_arch::SmallArch({4, 0, 2, 1, 1, 1});
  EXPECT_NO_THROW(CheckSchedulableArch(without_depthwise));
}

TEST(SchedulableArch, EveryPresetIsSchedulable) {
  for (const char* preset :
       {"VYNK101S0001", "VYNK102L0001", "VYNK103S0001", "VYNK104L0001", "VYNK105L0001",
        "VYNK102L0002", "VYNK104L0002", "VYNK105L0002", "VYNK102L0003", "VYNK104L0003",
        "VYNK105L0003", "VYNK101S0002", "VYNK106L0001", "VYNT201L0001", "VYNT202L0001",
        "VYNT202L0002", "VYNT203L0001"}) {
    SCOPED_TRACE(preset);
    const auto arch = vyn::Arch::FromString(std::string("arch: ") + preset);
    // Keeps an empty optional from being dereferenced below. An ASSERT leaves the whole test, so
    // presets after a failing one are not tried.
    ASSERT_TRUE(arch.has_value());
    EXPECT_NO_THROW(CheckSchedulableArch(*arch));
  }
}

}  // namespace
}  // namespace ruvo::compile::schedule

/*
 * Refuses an architecture whose counts or sizes would make the scheduler divide by zero: the
 * fields go one by one through RequireAtLeast, and the first one too small throws, so a caller
 * hears of one field at a time.
 */
#include "virtual/scheduling/schedulable_arch.h"

#include <stdexcept>
#include <string>

#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {
namespace {

// The text in what has to match least: an act_unit_count of 0 reads "Arch act_unit_count 0 is
// below 1".
void RequireAtLeast(int32_t value, int32_t least, const char* field, const char* what) {
  if (value < least) {
    throw std::invalid_argument(std::string("Arch ") + field + " " + std::to_string(value) +
                                " is below " + what + ": the scheduler cannot use it");
  }
}

}  // namespace

void CheckSchedulableArch(const vyn::Arch& arch) {
  // The unit arithmetic, the random unit draws and the bank lookups divide by these.
  RequireAtLeast(arch.act_unit_count, 1, "act_unit_count", "1");
  RequireAtLeast(arch.convolution_unit_count, 1, "convolution_unit_count", "1");
  RequireAtLeast(arch.tile_load_unit_count, 1, "tile_load_unit_count", "1");
  RequireAtLeast(arch.tile_store_unit_count, 1, "tile_store_unit_count", "1");
  RequireAtLeast(arch.weight_load_unit_count, 1, "weight_load_unit_count", "1");
  // Units per act unit come from an integer division: 3 convolution units for 4 act units would
  // give 0 each.
  RequireAtLeast(arch.convolution_unit_count, arch.act_unit_count, "convolution_unit_count",
                 "act_unit_count");
  // 0 stands for an accelerator without depthwise units and passes.
  if (arch.depthwise_conv_unit_count != 0) {
    RequireAtLeast(arch.depthwise_conv_unit_count, arch.act_unit_count, "depthwise_conv_unit_count",
                   "act_unit_count");
  }
  RequireAtLeast(arch.data_mem_banks, 1, "data_mem_banks", "1");
  RequireAtLeast(arch.weight_mem_banks, 1, "weight_mem_banks", "1");
  RequireAtLeast(arch.data_mem_bank_size, 1, "data_mem_bank_size", "1");
  RequireAtLeast(arch.weight_mem_bank_size, 1, "weight_mem_bank_size", "1");
  RequireAtLeast(arch.acc_mem_bank_size, 1, "acc_mem_bank_size", "1");
  RequireAtLeast(arch.axi_data_width, 1, "axi_data_width", "1");
  RequireAtLeast(arch.reduction_chain_length, 1, "reduction_chain_length", "1");
}

}  // namespace ruvo::compile::schedule

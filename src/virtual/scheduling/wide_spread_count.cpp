/*
 * Picks how many convolutions to spread from a given unit, using divisors of the reduction chain
 * length so that the count fits the unit's place in the chain.
 */
#include "virtual/scheduling/wide_spread_count.h"

#include <algorithm>
#include <numeric>

#include "config/scheduler_config.h"
#include "ir/internal_check.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

int32_t WideSpreadCount(int32_t convs, int32_t unit, const vyn::Arch& arch,
                        const SchedulerConfig& config) {
  if (!config.shared_data_mode && !config.shared_weight_mode && !config.wide_input_mode &&
      !config.wide_kernel_mode) {
    // No sharing or wide mode: 1, or 0 without convolutions.
    return std::min(convs, 1);
  }
  const int32_t chain = arch.reduction_chain_length;
  RUVO_CHECK_GE(chain, 1);
  RUVO_CHECK_GE(arch.act_unit_count, 1);
  const int32_t reach = std::min(convs, unit % chain + 1);
  if (reach <= 1) return reach;
  int32_t count = std::gcd(chain, convs);
  if (count == 1) count = std::min(convs, arch.convolution_unit_count / arch.act_unit_count);
  if (count <= 1) return count;
  // With chain 4, convs 8 and unit 1, count starts at 4; 2 is no multiple of 4, so it drops to
  // gcd(2, 4) = 2.
  if ((unit + 1) % count != 0) count = std::gcd(unit + 1, count);
  return count;
}

}  // namespace ruvo::compile::schedule

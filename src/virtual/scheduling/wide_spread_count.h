#pragma once
// How many neighbouring convolution units the spreading phase gives a super
// convolution of n convolutions sitting on unit u: as many as u's place in
// its reduction chain allows, cut to a count that divides both the chain
// and the convolutions (or, when none does, the units of one act unit) and
// that ends on u. Without an interconnect mode nothing spreads.

#include <cstdint>

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace ruvo::compile {
class SchedulerConfig;
}  // namespace ruvo::compile

namespace ruvo::compile::schedule {

// 1 or less means the convolutions stay on u. The architecture must have
// passed CheckSchedulableArch.
int32_t WideSpreadCount(int32_t convs, int32_t unit, const vyn::Arch& arch,
                        const SchedulerConfig& config);

}  // namespace ruvo::compile::schedule

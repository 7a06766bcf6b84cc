#include "virtual/scheduling/mutators/spread_super_conv.h"

#include <algorithm>

#include "scheduler_config.h"
#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::schedule {

int32_t SpreadCount(int32_t convs, int32_t unit, int32_t chain, int32_t per_act) {
  if (chain < 1 || per_act < 1) return 1;
  const int32_t n = std::min(unit % chain + 1, convs);
  if (n <= 1 || (n == chain && convs % chain == 0)) return n;
  return per_act > 1 && (unit + 1) % per_act == 0 ? per_act : 1;
}

int32_t SpreadSuperConv::SpreadOf(const Solution& solution, SuperConvId sc) const {
  const SchedulerConfig& config = partition_->config();
  if (!(config.shared_data_mode || config.shared_weight_mode || config.wide_input_mode ||
        config.wide_kernel_mode)) {
    return 1;
  }
  const vyn::Arch& arch = partition_->arch();
  // No act unit: no units to spread over.
  const int32_t per_act =
      arch.act_unit_count < 1 ? 0 : arch.convolution_unit_count / arch.act_unit_count;
  return SpreadCount(static_cast<int32_t>(partition_->super_conv().at(sc).convs.size()),
                     solution.super_conv_unit_of.at(sc).id, arch.reduction_chain_length, per_act);
}

void SpreadSuperConv::Init(const Solution& solution) {
  WorkingCopyMutator::Init(solution);
  candidates_.clear();
  for (const auto& [sc, list] : current().super_conv_order) {
    if (list.size() == 1) continue;
    if (SpreadOf(current(), sc) > 1 && SuperConvOkToMutate(*partition_, current(), sc, false)) {
      candidates_.push_back(sc);
    }
  }
  Shuffle(candidates_, partition_->random().engine());
  pending_ = !candidates_.empty();
  cursor_ = 0;
}

std::optional<Solution> SpreadSuperConv::Next() {
  if (!TakePending()) return std::nullopt;
  const Solution& solution = current();
  while (cursor_ < candidates_.size() &&
         solution.spread_super_convs.count(candidates_[cursor_]) != 0) {
    ++cursor_;
  }
  if (cursor_ == candidates_.size()) return std::nullopt;
  const SuperConvId sc = candidates_[cursor_++];
  const int32_t spread = SpreadOf(solution, sc);
  if (!RespreadSuperConv(*partition_, working(), sc, spread, true)) return std::nullopt;
  return TakeWorking();
}

}  // namespace ruvo::compile::schedule

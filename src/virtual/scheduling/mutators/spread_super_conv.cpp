/*
 * Init gathers the super convolutions of several convolutions that could run spread and may
 * change, and shuffles them; Next re-spreads the first of them not spread yet, as the only
 * candidate of the try.
 */
#include "virtual/scheduling/mutators/spread_super_conv.h"

#include "virtual/scheduling/mutators/solution_mutate_primitives.h"
#include "virtual/scheduling/partition.h"
#include "virtual/scheduling/random.h"

namespace ruvo::compile::schedule {

int32_t SpreadSuperConv::SpreadOf(const Solution& solution, SuperConvId sc) const {
  return AdmissibleSpread(*partition_, sc, solution.super_conv_unit_of.at(sc).id);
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
  // Init does not filter out super convolutions that are already spread; they are passed over
  // here.
  while (cursor_ < candidates_.size() &&
         solution.spread_super_convs.count(candidates_[cursor_]) != 0) {
    ++cursor_;
  }
  if (cursor_ == candidates_.size()) return std::nullopt;
  const SuperConvId sc = candidates_[cursor_++];
  const int32_t spread = SpreadOf(solution, sc);
  // Fails when the banks do not suffice; the try then ends without turning to the next super
  // convolution.
  if (!RespreadSuperConv(*partition_, working(), sc, spread, true)) return std::nullopt;
  return TakeWorking();
}

}  // namespace ruvo::compile::schedule

#pragma once
// Spreads a super convolution not spread yet over neighbouring convolution
// units, when an interconnect mode allows it: over its reduction chain when
// it ends the chain's units and its convolutions fill chains evenly, else
// over the units of its act unit when it sits on their last.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "virtual/scheduling/mutators/solution_mutator.h"
#include "virtual/scheduling/super_conv.h"

namespace ruvo::compile::schedule {

class SpreadSuperConv : public WorkingCopyMutator {
 public:
  explicit SpreadSuperConv(Partition& partition) : WorkingCopyMutator(partition) {}

  void Init(const Solution& solution) override;
  std::optional<Solution> Next() override;
  std::string Name() const override { return "SpreadSuperConv"; }

 private:
  int32_t SpreadOf(const Solution& solution, SuperConvId sc) const;

  std::vector<SuperConvId> candidates_;  // in random order
  size_t cursor_ = 0;
};

}  // namespace ruvo::compile::schedule

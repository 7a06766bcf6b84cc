#pragma once
// Reorders the convolutions of the super convolution of an instruction that
// waited long: all of them at random, or one moved to another place
// (rotate). Nothing for a super convolution of one convolution or one
// frozen by an interconnect group or wide-kernel mode.

#include <optional>
#include <string>

#include "virtual/scheduling/mutators/solution_mutator.h"

namespace ruvo::compile::schedule {

template <bool rotate>
class SuperConvOrderMutator : public WorkingCopyMutator {
 public:
  explicit SuperConvOrderMutator(Partition& partition) : WorkingCopyMutator(partition) {}

  std::optional<Solution> Next() override;
  std::string Name() const override;
};

extern template class SuperConvOrderMutator<false>;
extern template class SuperConvOrderMutator<true>;

}  // namespace ruvo::compile::schedule

/*
 * Proposes one candidate per try, a copy of the current solution with one super convolution's
 * convolutions reordered.
 */
#include "virtual/scheduling/mutators/super_conv_order_mutator.h"

#include "virtual/scheduling/mutators/solution_mutate_primitives.h"

namespace ruvo::compile::schedule {

template <bool rotate>
std::optional<Solution> SuperConvOrderMutator<rotate>::Next() {
  if (!TakePending()) return std::nullopt;
  return ChangeSuperConvInstructionOrder<rotate>(*partition_, current());
}

template <bool rotate>
std::string SuperConvOrderMutator<rotate>::Name() const {
  return rotate ? "RotateSuperConvInstructionOrder" : "ShuffleSuperConvInstructionOrder";
}

// The member bodies stand only here, so users of the header's extern declarations link against
// these two instantiations.
template class SuperConvOrderMutator<false>;
template class SuperConvOrderMutator<true>;

}  // namespace ruvo::compile::schedule

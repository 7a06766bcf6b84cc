#pragma once
// Moves the waiting convolution of a super convolution to another place in
// its order, the ones between shifting by one.

#include "virtual/scheduling/mutators/super_conv_order_mutator.h"

namespace ruvo::compile::schedule {

using RotateSuperConvInstructionOrder = SuperConvOrderMutator<true>;

}  // namespace ruvo::compile::schedule

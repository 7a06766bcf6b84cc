#pragma once
// Shuffles all convolutions of one super convolution until their order
// differs.

#include "virtual/scheduling/mutators/super_conv_order_mutator.h"

namespace ruvo::compile::schedule {

using ShuffleSuperConvInstructionOrder = SuperConvOrderMutator<false>;

}  // namespace ruvo::compile::schedule

#pragma once
// A model output that is a model input passed through, copied between the
// caller's buffers as the model's other outputs reach them: a quantised
// tensor goes through its byte form, so the caller gets the values the
// accelerator would hand back, not the floats it was given.

#include <cstdint>
#include <vector>

#include "ir/types.h"

namespace ruvo::io {

// Copies `elements` values from `source` to `destination`: bytes as they are
// without quantisation parameters, otherwise floats quantised to bytes with
// the single pair and dequantised again. Throws what the data movers throw
// for a list of other than one pair.
void CopyPassThrough(const void* source, void* destination, uint64_t elements,
                     const std::vector<ir::QuantizationParameter>& q_param);

}  // namespace ruvo::io

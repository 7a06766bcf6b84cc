#pragma once
// The accelerator's requantisation of a whole 32-bit NCHW tensor, one
// fixed-point multiplier per channel and one extra shift per element.

#include <cstdint>
#include <vector>

#include "ir/types.h"

namespace ruvo::execute::quantized_ops {

// Every element of a 4-D NCHW tensor requantised to 32 bits with its channel's
// scale (or scales[0] when n_scales is 1) and its own extra shift. Input and
// output may be the same buffer. An internal error when the scales or the shifts are fewer
// than the tensor needs.
void HwRequantize(int64_t* output, const int64_t* input, const double* input_scales,
                  int z_in, double output_scale, int z_out, int n_scales,
                  const ir::Shape& shape, int depth, const std::vector<int>& shifts);

}  // namespace ruvo::execute::quantized_ops

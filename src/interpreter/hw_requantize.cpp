/*
 * Builds one requantizer per input scale up front, then walks the tensor once, choosing the
 * requantizer by channel and the extra shift by flat element index.
 */
#include "interpreter/hw_requantize.h"

#include "arithmetic/fixed_point.h"
#include "interpreter/execute_util.h"
#include "interpreter/rank4_shape.h"
#include "ir/internal_check.h"

namespace ruvo::execute::quantized_ops {

void HwRequantize(int64_t* output, const int64_t* input, const double* input_scales,
                  int z_in, double output_scale, int z_out, int n_scales,
                  const ir::Shape& shape, int depth, const std::vector<int>& shifts) {
  RUVO_CHECK(input);
  const int64_t channels = shape.shape.size() > 1 ? shape.shape[1] : 0;
  // Surplus scales are accepted: a 1x3x2x2 tensor takes either one scale or at least three, and at
  // least 12 shifts.
  RUVO_CHECK(n_scales == 1 || n_scales >= channels)
      << "requantisation needs one scale or one per channel (" << channels << "), got " << n_scales;
  RUVO_CHECK_GE(shifts.size(), ElementCount(shape))
      << "requantisation needs one extra shift per element";
  std::vector<HwRequantizer> per_channel;
  per_channel.reserve(n_scales);
  for (int i = 0; i < n_scales; ++i) {
    per_channel.emplace_back(output_scale, input_scales[i], depth, 32);
  }
  ForEachOutputElement(output, shape, [&](uint64_t, uint64_t c, uint64_t, uint64_t, uint64_t i) {
    // With a single scale the table has one entry, so indexing it by channel would run past its
    // end.
    const HwRequantizer& rq = per_channel[n_scales > 1 ? c : 0];
    return rq(input[i], z_in, z_out, shifts[i]);
  });
}

}  // namespace ruvo::execute::quantized_ops

#pragma once
// Pieces shared by the general and the olvet1 act layers: scale checks, the
// hard-swish constants and the final saturating store.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include <glog/logging.h>

#include "interpreter/act_stage.h"
#include "interpreter/rank4_shape.h"
#include "interpreter/fixed_point.h"
#include "interpreter/parallel_for.h"
#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// Depth of every act-layer fixed-point multiplier.
inline constexpr int kActDepth = 27;

// The operand types the act unit takes: Int32 accumulators and biases, an
// 8-bit residual and output; std::invalid_argument otherwise.
void CheckActTypes(const ir::ActRegular& n);
void CheckActTypes(const ir::ActResidual& n);

// Throws std::invalid_argument unless the scale is finite and positive.
void CheckScale(double scale, const char* what);

// Refuses unless every scale is usable and there is one scale or one per channel.
void CheckChannelScales(const std::vector<double>& scales, int64_t channels, const char* what);

// round(k / scale + zero_point) in single precision, halves away from zero,
// saturated to int32.
int32_t HardSwishConstant(float k, double scale, int32_t zero_point);

// Calls f(c, i) for every element of a rank-4 NCHW shape and stores the
// result, saturated to the 8-bit output type, in the output buffer. The
// planes of (batch, channel) are spread over an OpenMP team: f must be safe
// to call from several threads.
template <typename F>
void StoreSaturated(void* output, ir::DataType out_type, const ir::Shape& shape, F&& f) {
  CHECK(out_type == ir::DataType::UInt8 || out_type == ir::DataType::Int8);
  CHECK(output);
  CHECK_EQ(shape.rank, 4) << "Only 4 dim output supported";
  CHECK_EQ(shape.shape.size(), 4u) << "Only 4 dim output supported";
  // A negative dim is an empty one.
  const auto extent = [&shape](size_t k) { return std::max<int64_t>(shape.shape[k], 0); };
  const int64_t channels = extent(1), plane = extent(2) * extent(3);
  const auto store = [&](auto* out) {
    using Out = std::remove_pointer_t<decltype(out)>;
    // Requantising one element takes as long as about a hundred multiply-adds
    // of the convolution kernels, which the team sizes are counted in.
    constexpr int64_t kElementSteps = 128;
    ParallelFor(extent(0) * channels, plane * kElementSteps, [&](int64_t p) {
      const auto c = static_cast<uint64_t>(p % channels);
      for (int64_t i = p * plane; i < (p + 1) * plane; ++i) {
        const int64_t v = f(c, static_cast<uint64_t>(i));
        constexpr int64_t kMin = std::numeric_limits<Out>::min();
        constexpr int64_t kMax = std::numeric_limits<Out>::max();
        out[i] = static_cast<Out>(v < kMin ? kMin : v > kMax ? kMax : v);
      }
    });
  };
  if (out_type == ir::DataType::Int8) {
    store(static_cast<int8_t*>(output));
  } else {
    store(static_cast<uint8_t*>(output));
  }
}

// The residual byte at i, signed when the output is Int8.
inline int64_t ResidualByte(const void* input1, ir::DataType out_type, uint64_t i) {
  return out_type == ir::DataType::Int8 ? static_cast<const int8_t*>(input1)[i]
                                        : static_cast<const uint8_t*>(input1)[i];
}

// The channel count of a rank-4 accumulator; refused when the bias has fewer
// values than channels.
int64_t ActChannels(const ir::Shape& shape, const ir::Tensor& bias);

// One requantiser per scale, into output_scale with the given output width.
std::vector<quantized_ops::HwRequantizer> PerChannelRequantizers(
    double output_scale, const std::vector<double>& scales, int output_bits);

// Refuses ActResidual's two inputs unless they have one shape.
void CheckResidualShapes(const ir::ActResidual& n);

}  // namespace ruvo::execute::interpreter

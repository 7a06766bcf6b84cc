#pragma once
// Pieces shared by the general and the olvet1 act layers: scale checks, the
// act unit's constants (from arithmetic/) and the final saturating store.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "arithmetic/act_constants.h"
#include "arithmetic/act_stage.h"
#include "arithmetic/fixed_point.h"
#include "arithmetic/integer_arith.h"
#include "interpreter/act_layers.h"
#include "interpreter/parallel_for.h"
#include "interpreter/rank4_shape.h"
#include "ir/internal_check.h"
#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// The operand types the act unit takes: Int32 accumulators and biases, an
// 8-bit residual and output; std::invalid_argument otherwise.
void CheckActTypes(const ir::ActRegular& n);
void CheckActTypes(const ir::ActResidual& n);

// Throws std::invalid_argument unless the scale is finite and positive.
void CheckScale(double scale, const char* what);

// Refuses unless every scale is usable and there is one scale or one per channel.
void CheckChannelScales(const std::vector<double>& scales, int64_t channels, const char* what);

// Stores e(i), saturated to Out, for i in [begin, end). Inline into both
// instruction-set forms below, which differ only in what the vectoriser may use.
template <typename Out, typename E>
[[gnu::always_inline]] inline void StoreRange(Out* out, int64_t begin, int64_t end,
                                              const E& plane) {
  // A local copy: the byte stores could alias the caller's functor, which
  // would reload its values on every element and keep the loop scalar.
  const E e = plane;
  constexpr int64_t kMin = std::numeric_limits<Out>::min();
  constexpr int64_t kMax = std::numeric_limits<Out>::max();
  for (int64_t i = begin; i < end; ++i) out[i] = static_cast<Out>(std::clamp(e(i), kMin, kMax));
}

template <typename Out, typename E>
void StoreRangePlain(Out* out, int64_t begin, int64_t end, const E& e) {
  StoreRange(out, begin, end, e);
}

#if defined(__x86_64__)
// The act arithmetic is 64 bits wide: only AVX-512 has the vector multiplies,
// shifts and compares it needs.
template <typename Out, typename E>
[[gnu::target("avx512f,avx512bw,avx512dq,avx512vl")]] void StoreRangeAvx512(Out* out,
                                                                          int64_t begin,
                                                                          int64_t end,
                                                                          const E& e) {
  StoreRange(out, begin, end, e);
}

#endif

// Stores e(i), saturated to the 8-bit output type, for every element i of a
// rank-4 NCHW shape, where e = make_plane(c) serves the plane of channel c.
// Runs of whole cache lines of output, as many planes long as fit, are spread
// over an OpenMP team: one small plane per item would cost more in handing
// items out than in storing them, and would give the bytes of one cache line
// to two threads. make_plane and its functors must be safe to call from
// several threads. A functor that holds its channel's values by value and has
// no branches vectorises.
template <typename MakePlane>
void StoreSaturated(void* output, ir::DataType out_type, const ir::Shape& shape,
                    ActKernel kernel, MakePlane&& make_plane) {
  RUVO_CHECK(out_type == ir::DataType::UInt8 || out_type == ir::DataType::Int8);
  RUVO_CHECK(output);
  RUVO_CHECK_EQ(shape.rank, 4) << "Only 4 dim output supported";
  RUVO_CHECK_EQ(shape.shape.size(), 4u) << "Only 4 dim output supported";
  // A negative dim is an empty one.
  const auto extent = [&shape](size_t k) { return std::max<int64_t>(shape.shape[k], 0); };
  const int64_t channels = extent(1), plane = extent(2) * extent(3);
  const int64_t total = extent(0) * channels * plane;
  if (total == 0) return;
  // A plane of its own where planes are large: a thread's stream of input
  // then stays long enough for the prefetchers.
  constexpr int64_t kRunElements = 4096;
  const int64_t run = std::max(kRunElements, (plane + 63) / 64 * 64);
  const int64_t runs = (total + run - 1) / run;
  const auto store = [&](auto* out) {
    // Requantising one element takes as long as about a hundred multiply-adds
    // of the convolution kernels, which the team sizes are counted in.
    constexpr int64_t kElementSteps = 128;
    ParallelFor(runs, run * kElementSteps, [&](int64_t r) {
      const int64_t begin = r * run, end = std::min(total, begin + run);
      for (int64_t p = begin / plane; p * plane < end; ++p) {
        const auto e = make_plane(static_cast<uint64_t>(p % channels));
        const int64_t from = std::max(begin, p * plane), to = std::min(end, (p + 1) * plane);
#if defined(__x86_64__)
        if (kernel == ActKernel::kAvx512) {
          StoreRangeAvx512(out, from, to, e);
          continue;
        }
#endif
        StoreRangePlain(out, from, to, e);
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

// One channel's activation and final requantisation in the branch-free form
// the vectoriser takes: the clip [lo, hi] (the whole range without one), the
// hard-swish product where the mask `hard_swish` is all ones (0 skips it),
// then `above` for values over the zero point z and `below` for the rest (one
// requantiser twice without a leaky slope). Masks, not flags: GCC keeps a
// loop with a flag's selects and two input streams scalar.
struct ActSteps {
  int64_t lo;
  int64_t hi;
  int64_t hard_swish;
  int64_t three;
  int64_t six;
  int64_t z;
  int64_t z_out;
  quantized_ops::RequantStep above;
  quantized_ops::RequantStep below;

  int64_t operator()(int64_t acc) const {
    acc = std::max(std::min(acc, hi), lo);
    const int64_t gate = std::max<int64_t>(std::min(WrapAdd(acc, three), six), 0);
    acc = (WrapMul(acc, gate) & hard_swish) | (acc & ~hard_swish);
    return acc > z ? above(acc, z, z_out) : below(acc, z, z_out);
  }
};

// The requantisation that leaves a value as it is.
inline constexpr quantized_ops::RequantStep kIdentityStep{
    0, 0, 1, 0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};

// Every requantiser's step, or nothing when one of them has none.
std::optional<std::vector<quantized_ops::RequantStep>> StepsOf(
    const std::vector<quantized_ops::HwRequantizer>& requantizers);

// The accumulator plus its channel's bias, in full width as the act unit adds
// them: a bias at the int32 limit must not wrap round to the other sign.
inline int64_t Biased(int32_t acc, int32_t bias) { return int64_t{acc} + bias; }

// ActRegular's element functor for one plane: the accumulator plus its
// channel's bias, into the activation's domain, then the activation.
struct RegularPlane {
  const int32_t* input;
  int32_t bias;
  quantized_ops::RequantStep into;
  ActSteps activation;

  int64_t operator()(int64_t i) const {
    return activation(into(Biased(input[i], bias), 0, 0));
  }
};

// ActResidual's element functor for one plane: the residual byte moved by
// `residual` (from z1 to z_residual), the accumulator plus bias moved by
// `into` (from z_into), the residual added before the activation where the
// mask `early` is all ones and after it where it is 0.
template <typename Byte>
struct ResidualPlane {
  const int32_t* input0;
  const Byte* input1;
  int32_t bias;
  quantized_ops::RequantStep residual;
  int64_t z1;
  int64_t z_residual;
  quantized_ops::RequantStep into;
  int64_t z_into;
  int64_t early;
  ActSteps activation;

  int64_t operator()(int64_t i) const {
    const int64_t res = residual(input1[i], z1, z_residual);
    const int64_t acc = into(Biased(input0[i], bias), z_into, 0);
    return activation(acc + (res & early)) + (res & ~early);
  }
};

// The all-ones mask for true, 0 for false.
inline int64_t MaskOf(bool on) { return on ? -1 : 0; }

// Calls f(residual bytes) with input1 read as signed when the output is Int8
// and as unsigned otherwise.
template <typename F>
void WithResidualBytes(const void* input1, ir::DataType out_type, F&& f) {
  if (out_type == ir::DataType::Int8) {
    f(static_cast<const int8_t*>(input1));
  } else {
    f(static_cast<const uint8_t*>(input1));
  }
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

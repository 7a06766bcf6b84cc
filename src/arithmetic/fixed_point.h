#pragma once
// The accelerator's fixed-point requantisation: a real scale ratio as a
// significand and exponent, rounding shifts, renormalisation of wide products,
// the integer hard-swish step, and saturating requantisation of one value.
// The interpreter, the layer parameters and the simulator share these, so
// every result here is the accelerator's to the bit.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "arithmetic/integer_arith.h"

namespace ruvo::execute::quantized_ops {

// (significand, exponent) standing for significand * 2^(exponent - (depth - 1)),
// the significand in [2^(depth-2), 2^(depth-1)) for a positive ratio; (0, 0)
// for 0. The significand rounds halves away from zero. Throws
// std::invalid_argument on a non-finite ratio or an exponent outside the int8
// range (the ratio comes from model scales); fatal on a depth outside [2, 32].
std::pair<int32_t, int8_t> GetFixedPointMultiplierShift(double ratio, int depth);

// v brought into the signed `bits`-bit range by the fewest right shifts
// (halves toward +inf), whose count is added to *shift. The result can be one
// above the range's maximum: the shift count is chosen on the truncated value.
int64_t IntRenorm(int64_t value, int bits, int* shift);

// x * clamp(x + three, 0, six) renormalised to 27 bits before and to 32 bits
// after the product; the shifts applied are added to *shift.
int64_t H_Swish(int64_t x, int three, int six, int* shift);

// t * significand * 2^(exponent - (depth - 1)), halves toward +inf, in
// wrapping 64-bit arithmetic; the right shift is capped at 63. The left shift
// max(exponent, 0) must be below 64: callers check it. Inline: applied per element.
inline int64_t ScaleByFixedPoint(int64_t t, int32_t significand, int exponent, int depth) {
  const int left = exponent >= 0 ? exponent : 0;
  const int right = std::min(63, depth - 1 + (exponent < 0 ? -exponent : 0));
  const int64_t scaled = WrapMul<int64_t>(WrapShiftLeft(t, left), significand);
  return WrapAdd(scaled, int64_t{1} << (right - 1)) >> right;
}

// A requantisation without extra shift in a branch-free form, so that loops
// over many values vectorise: the same result as HwRequantizer's operator()
// with extra shift 0 for zero points within 32 bits. Equal scales are the
// shift 0 and multiplier 1.
struct RequantStep {
  int left;
  int right;
  int64_t significand;
  int64_t round;
  int64_t min;
  int64_t max;

  int64_t operator()(int64_t value, int64_t z_in, int64_t z_out) const {
    const int64_t t = WrapSub(value, z_in);
    const int64_t scaled =
        WrapAdd(WrapMul(WrapShiftLeft(t, left), significand), round) >> right;
    // Clamping before adding z_out saturates as the sum would.
    return std::clamp(scaled, min - z_out, max - z_out) + z_out;
  }
};

// The multiplier of one (output scale, input scale, depth) triple, derived
// once and applied to many values: the hoisted form of HwRequantizeVal.
// Throws std::invalid_argument on non-finite scales, an output scale that is
// not positive, a ratio the fixed point cannot hold, and (when applied) an
// exponent and extra shift that ask for a left shift of 64 or more.
class HwRequantizer {
 public:
  HwRequantizer(double output_scale, double input_scale, int depth, int output_bits);

  // (value - z_in) moved from the input into the output scale, times
  // 2^extra_shift, plus z_out, saturated to the output width. Equal scales
  // only move the zero point: neither multiplier nor extra shift applies.
  // Inline: the act layers apply it to every element.
  int64_t operator()(int64_t value, int64_t z_in, int64_t z_out, int extra_shift) const {
    int64_t t = WrapSub(value, z_in);
    if (rescale_) {
      // The exponent register is 8 bits wide: the sum wraps as it does there.
      const auto exponent = static_cast<int8_t>(exponent_ + extra_shift);
      if (exponent >= 64) RefuseLeftShift(exponent);
      t = ScaleByFixedPoint(t, significand_, exponent, depth_);
    }
    return std::clamp(SaturatingAdd(t, z_out), min_, max_);
  }

  // The step for extra shift 0, or nothing where applying that would be
  // refused (a left shift of 64 or more).
  std::optional<RequantStep> Step() const;

 private:
  // Throws std::invalid_argument for a left shift of 64 or more.
  [[noreturn]] static void RefuseLeftShift(int left);

  bool rescale_ = false;
  int32_t significand_ = 0;
  int8_t exponent_ = 0;
  int depth_ = 0;
  int64_t min_ = 0;
  int64_t max_ = 0;
};

// One value requantised; the ratio applied is input_scale / output_scale.
int64_t HwRequantizeVal(int64_t value, int64_t z_in, int64_t z_out, double output_scale,
                        double input_scale, int depth, int extra_shift, int output_bits);

}  // namespace ruvo::execute::quantized_ops

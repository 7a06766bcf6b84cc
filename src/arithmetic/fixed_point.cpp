/*
 * Turns real scale ratios into integer multiply-and-shift steps. HwRequantizer derives the
 * significand and exponent once, in its constructor, together with the output limits, then applies
 * them per value or hands them out as a RequantStep for loops. H_Swish builds on IntRenorm
 * instead, and both add to a shift count that the caller must initialise.
 */
#include "arithmetic/fixed_point.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "arithmetic/integer_arith.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::quantized_ops {

std::pair<int32_t, int8_t> GetFixedPointMultiplierShift(double ratio, int depth) {
  RUVO_CHECK_INPUT(std::isfinite(ratio), "fixed point ratio must be finite, got " << ratio);
  RUVO_CHECK(depth >= 2 && depth <= 32) << "fixed point depth must lie in [2, 32], got " << depth;
  if (ratio == 0.0) return {0, 0};
  const int64_t mul_depth = depth;
  int exponent = 0;
  // The mantissa of a positive ratio lies in [0.5, 1): at depth 16, 0.75 gives 0.75 * 32768 =
  // 24576 with exponent 0.
  const double mantissa = std::frexp(ratio, &exponent);
  const auto one = static_cast<double>(int64_t{1} << (mul_depth - 1));
  int64_t significand_int64 = std::llround(mantissa * one);
  RUVO_CHECK(significand_int64 <= (1ll << (mul_depth - 1)));
  // Rounding can carry the mantissa up to 1: at depth 16, 0.99999 rounds to 32768 and becomes
  // 16384 with exponent 1. At depth 32 the unhalved value would not fit int32, so this precedes
  // the range check.
  if (significand_int64 == (1ll << (mul_depth - 1))) {
    ++exponent;
    significand_int64 /= 2;
  }
  RUVO_CHECK(significand_int64 <= std::numeric_limits<int32_t>::max());
  RUVO_CHECK_INPUT(exponent <= std::numeric_limits<int8_t>::max(),
                   "fixed point ratio " << ratio << " is too large");
  RUVO_CHECK_INPUT(exponent >= std::numeric_limits<int8_t>::min(),
                   "fixed point ratio " << ratio << " is too small");
  return {static_cast<int32_t>(significand_int64), static_cast<int8_t>(exponent)};
}

int64_t IntRenorm(int64_t value, int bits, int* shift) {
  RUVO_CHECK(bits >= 2 && bits <= 63) << "renormalisation width must lie in [2, 63], got " << bits;
  const int64_t max = (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  if (value >= min && value <= max) return value;
  int n = 0;
  // Division truncates toward zero while the final shift rounds: for 8 bits, 255 / 2 = 127 ends
  // the loop at n = 1, yet (255 + 1) >> 1 returns 128.
  for (int64_t t = value; t < min || t > max; t /= 2) ++n;
  *shift += n;
  return WrapAdd(value, int64_t{1} << (n - 1)) >> n;
}

int64_t H_Swish(int64_t x, int three, int six, int* shift) {
  const int64_t y = IntRenorm(x, 27, shift);
  // The gate uses the original x because three and six are in its units. With y at most 2^26 in
  // magnitude and the gate below 2^31, the product fits 64 bits.
  const int64_t gate = std::max<int64_t>(std::min<int64_t>(WrapAdd<int64_t>(x, three), six), 0);
  return IntRenorm(WrapMul(y, gate), 32, shift);
}

HwRequantizer::HwRequantizer(double output_scale, double input_scale, int depth,
                             int output_bits)
    : rescale_(input_scale != output_scale), depth_(depth) {
  RUVO_CHECK_INPUT(std::isfinite(output_scale) && output_scale > 0.0,
                   "requantisation output scale must be finite and positive, got "
                       << output_scale);
  RUVO_CHECK_INPUT(std::isfinite(input_scale),
                   "requantisation input scale must be finite, got " << input_scale);
  RUVO_CHECK(output_bits >= 2 && output_bits <= 63)
      << "requantisation output width must lie in [2, 63], got " << output_bits;
  max_ = (int64_t{1} << (output_bits - 1)) - 1;
  min_ = -max_ - 1;
  // Equal scales leave significand and exponent at 0, so code using them must test rescale_ first.
  if (rescale_) {
    std::tie(significand_, exponent_) =
        GetFixedPointMultiplierShift(input_scale / output_scale, depth);
  }
}

std::optional<RequantStep> HwRequantizer::Step() const {
  if (!rescale_) return RequantStep{0, 0, 1, 0, min_, max_};
  if (exponent_ >= 64) return std::nullopt;
  const int left = exponent_ >= 0 ? exponent_ : 0;
  // Depth is at least 2 here, so right is at least 1 and the rounding term's shift stays valid.
  // Depth 27 with exponent -3 gives 26 + 3 = 29.
  const int right = std::min(63, depth_ - 1 + (exponent_ < 0 ? -exponent_ : 0));
  return RequantStep{left, right, significand_, int64_t{1} << (right - 1), min_, max_};
}

void HwRequantizer::RefuseLeftShift(int left) {
  RUVO_CHECK_INPUT_OP(left, <, 64, "fixed point left shift out of range");
  RUVO_INTERNAL() << "a left shift below 64 is refused";
}

int64_t HwRequantizeVal(int64_t value, int64_t z_in, int64_t z_out, double output_scale,
                        double input_scale, int depth, int extra_shift, int output_bits) {
  return HwRequantizer(output_scale, input_scale, depth, output_bits)(value, z_in, z_out,
                                                                       extra_shift);
}

}  // namespace ruvo::execute::quantized_ops

#pragma once
// Integer arithmetic with defined results everywhere. The accelerator's
// adders and multipliers wrap (two's complement); signed overflow in C++ is
// undefined, so the sums are formed in the unsigned type of the same width.
// Float-to-integer conversions saturate, with NaN going to 0.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace ruvo::execute {

template <typename T>
T WrapAdd(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}

template <typename T>
T WrapSub(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}

template <typename T>
T WrapMul(T a, T b) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

// a << n modulo 2^width, for 0 <= n < width.
template <typename T>
T WrapShiftLeft(T a, int n) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(a) << n);
}

// a + b saturated into T's range.
template <typename T>
T SaturatingAdd(T a, T b) {
  T r{};
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
  return r;
}

// v truncated toward zero and saturated into T's range; NaN gives 0.
template <typename T, typename F>
T SaturatingTruncate(F v) {
  static_assert(std::is_integral_v<T> && std::is_floating_point_v<F>);
  if (std::isnan(v)) return 0;
  // Both limits of T up to 64 bits are exact powers of two (or one below), so
  // comparing against them in F decides range membership correctly.
  constexpr F kLow = static_cast<F>(std::numeric_limits<T>::min());
  constexpr F kHighExclusive = static_cast<F>(std::numeric_limits<T>::max() / 2 + 1) * F{2};
  if (v <= kLow) return std::numeric_limits<T>::min();
  if (v >= kHighExclusive) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// Nearest integer with halves away from zero (roundf/round), saturated; NaN gives 0.
template <typename T, typename F>
T SaturatingRound(F v) {
  return SaturatingTruncate<T>(std::round(v));
}

// v clamped into T's range.
template <typename T, typename V>
T Saturate(V v) {
  static_assert(std::is_integral_v<T> && std::is_integral_v<V>);
  if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// The double v rounded to float, then to the nearest integer (ties to even),
// saturated into int64: lrintf's result without its undefined corners.
int64_t RoundToFloatNearestEven(double v);

}  // namespace ruvo::execute

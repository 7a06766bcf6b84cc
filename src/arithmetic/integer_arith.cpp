/*
 * Rounds a double by way of float, so 16777217 gives 16777216; the clamp keeps the narrowing cast
 * defined.
 */
#include "arithmetic/integer_arith.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace ruvo::execute {

int64_t RoundToFloatNearestEven(double v) {
  const auto f = static_cast<float>(std::clamp<double>(v, -FLT_MAX, FLT_MAX));
  return SaturatingTruncate<int64_t>(std::nearbyint(f));
}

}  // namespace ruvo::execute

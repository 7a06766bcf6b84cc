/*
 * Rounds ties to even by forcing the mode: 2.5 gives 2, 3.5 gives 4.
 */
#include "quantizer/round_half_even.h"

#include <cfenv>
#include <cmath>

namespace ruvo::quantizer {

double RoundHalfEven(double x) {
  const int saved = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double r = std::nearbyint(x);
  std::fesetround(saved);
  return r;
}

}  // namespace ruvo::quantizer

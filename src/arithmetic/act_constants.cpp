/*
 * Moves a real constant onto a quantized grid: k = 3, scale 0.5 and zero point -4 give 2.
 */
#include "arithmetic/act_constants.h"

#include "arithmetic/integer_arith.h"

namespace ruvo::execute::interpreter {

int32_t HardSwishConstant(float k, double scale, int32_t zero_point) {
  return SaturatingRound<int32_t>(k / static_cast<float>(scale) +
                                  static_cast<float>(zero_point));
}

}  // namespace ruvo::execute::interpreter

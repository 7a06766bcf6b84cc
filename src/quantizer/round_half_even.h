#pragma once

namespace ruvo::quantizer {

// The nearest integer with ties to even, whatever rounding mode the caller's
// thread has set; the mode is restored.
double RoundHalfEven(double x);

}  // namespace ruvo::quantizer

#pragma once
// The map of quantisation domains that the quantize transform passes along.

#include <map>
#include <string>

#include "quantizer/quantizer_observers.h"

namespace ruvo::quantizer {

// Tensor id to its domain.
using QuantizationParamMap = std::map<std::string, QuantizationParamNodeInfo>;

}  // namespace ruvo::quantizer

/*
 * Extracts the single function of a module as a name and graph copy, and multiplies the scales of
 * two quantization domains with broadcasting.
 */
#include "ir/ir_check.h"
#include "quantizer/quantizer_utils.h"

#include <algorithm>

#include <glog/logging.h>

namespace ruvo {

std::pair<std::string, ir::InternalGraph> GetFunc(const ir::InternalModule& mod) {
  RUVO_CHECK_INPUT(mod.functions.size() == 1, "Received more than 1 IR functions in the module");
  const auto& [name, graph] = *mod.functions.begin();
  return {name, graph};
}

}  // namespace ruvo

namespace ruvo::quantizer {

std::vector<QuantizationParameters> DomainMul(const std::vector<QuantizationParameters>& lhs,
                                              const std::vector<QuantizationParameters>& rhs) {
  RUVO_CHECK_INPUT((lhs.size() == 1 || rhs.size() == 1) || lhs.size() == rhs.size(), "");
  // An empty list has nothing to broadcast.
  RUVO_CHECK_INPUT(!lhs.empty() && !rhs.empty(), "Empty quantization domain");
  const size_t n = std::max(lhs.size(), rhs.size());
  std::vector<QuantizationParameters> result(n);
  for (size_t i = 0; i < n; ++i) {
    // Clamping the index repeats a single entry: sizes 1 and 3 read lhs[0] three times beside
    // rhs[0], rhs[1], rhs[2]. On an empty list size() - 1 would wrap round, hence the check above.
    const float l = lhs[std::min(i, lhs.size() - 1)].scale;
    const float r = rhs[std::min(i, rhs.size() - 1)].scale;
    result[i] = QuantizationParameters{l * r, 0};
  }
  return result;
}

}  // namespace ruvo::quantizer

/*
 * Chains the three passes; stripping comes first because both later passes work on the stripped
 * graph, and the replacement needs the completed domains.
 */
#include "quantizer/pass_quantize_transform.h"

#include "quantizer/pass_derive_qparams.h"
#include "quantizer/pass_replace_quantized.h"
#include "quantizer/pass_strip_observers.h"

namespace ruvo::quantizer {

QuantizeTransformResult PassQuantizeTransform(const ir::InternalModule& mod,
                                              const QuantizationParamMap& params) {
  const ir::InternalModule stripped = PassStripObservers(mod);
  QuantizationParamMap domains = PassDeriveQParams(stripped, params);
  ir::InternalModule quantized = PassReplaceQuantized(stripped, domains);
  // The domains may move out only now that the replacement has read them.
  return {std::move(quantized), std::move(domains)};
}

}  // namespace ruvo::quantizer

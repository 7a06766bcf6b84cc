/*
 * Overwrites the quantization map in a copy of the module, after checking the function count
 * because functions.begin() needs an entry to point at.
 */
#include "virtual/passes/pass_attach_quantization_info.h"

#include "ir/ir_check.h"

namespace ruvo::compile {

ir::InternalModule PassAttachQuantizationInfo(const ir::InternalModule& mod,
                                              const ir::QuantizationMap& qparams) {
  CheckIrEq(mod.functions.size(), size_t{1}, "mod.functions.size() == 1", "");
  ir::InternalModule result = mod;
  result.functions.begin()->second.qparams = qparams;
  return result;
}

}  // namespace ruvo::compile

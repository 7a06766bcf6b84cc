#pragma once
// Small pieces shared by the quantizer's graph passes.

#include <string>
#include <utility>
#include <vector>

#include "ir/ir.h"
#include "ir/operator_names.h"
#include "quantizer/quantization_params.h"

namespace ruvo {

// The name and a copy of the module's single function; fatal unless the
// module holds exactly one.
std::pair<std::string, ir::InternalGraph> GetFunc(const ir::InternalModule& mod);

}  // namespace ruvo

namespace ruvo::quantizer {

// An observer writes the observed tensor under its id plus this suffix.
inline constexpr const char* kObservedSuffix = "_observed";

// The record type's name as messages spell it: the operator's display name.
template <typename T>
std::string RecordTypeName() {
  return ir::OperatorName<T>();
}

// Element-wise product of two parameter lists with zero points 0; a single
// entry is broadcast over the other list. Fatal on lists of different
// lengths that are not 1, and on an empty list.
std::vector<QuantizationParameters> DomainMul(const std::vector<QuantizationParameters>& lhs,
                                              const std::vector<QuantizationParameters>& rhs);

}  // namespace ruvo::quantizer

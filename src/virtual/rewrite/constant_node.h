#pragma once
// Which nodes hold stored values: the three constant kinds. Var nodes are
// model inputs and never count.

#include "ir/operator_union.h"

namespace ruvo::compile {

inline bool OpIsConstant(const ir::InternalOperator& node) {
  return node.is<ir::FloatVecConstant>() || node.is<ir::Int32VecConstant>() ||
         node.is<ir::Int8VecConstant>();
}

}  // namespace ruvo::compile

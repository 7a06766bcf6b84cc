#pragma once
// Folds constants ahead of time: every operator whose inputs all come from
// constant nodes is evaluated once by the quantized reference interpreter and
// replaced by a constant of its output id; constants nobody reads any longer
// are removed. Sweeps repeat until one folds nothing, so chains collapse.

#include <cstdint>

#include "ir/graph.h"
#include "virtual/rewrite/constant_node.h"

namespace ruvo::compile {

// Works on every function; the quantisation maps come back empty. Throws
// std::logic_error "Not supported constant type" when a foldable node's
// output is neither Int8 nor Int32; the interpreter's own failures pass
// through.
ir::InternalModule ExecuteConstants(const ir::InternalModule& mod);

// A constant node holding `t.shape.size` values of `t`'s type read from
// `data`, with `t` as its output. Int8 and Int32 only.
ir::InternalOperator WrapAsConstant(const void* data, const ir::Tensor& t);

}  // namespace ruvo::compile

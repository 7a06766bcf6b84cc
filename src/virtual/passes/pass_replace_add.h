#pragma once
// An AddOp of an Int32 constant that feeds a Requantize is a bias addition:
// it becomes a BiasAdd (output id suffixed "_replaced"), so a convolution
// followed by it takes the convolution, BiasAdd, Requantize form that the
// bias update and the activation merge work on.

#include "ir/graph.h"

namespace ruvo::compile {

// Works on every function; the quantisation maps come back empty. An AddOp
// whose right operand is not an Int32VecConstant is left an AddOp. Throws
// std::invalid_argument "Nodes are not preserved" when the replaced AddOp is
// also read by a node other than its Requantize.
ir::InternalModule PassReplaceAdd(const ir::InternalModule& mod);

}  // namespace ruvo::compile

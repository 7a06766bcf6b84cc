#pragma once
// Folds a quantized residual addition into the act-unit operation that
// produces one of its operands: add(ActRegular, x) becomes one ActResidual
// that reads the ActRegular's convolution and bias and takes x as its second
// input; a Clip that alone reads the add is folded in too.

#include "ir/graph.h"

namespace ruvo::compile {

// Every function. The act side is the add's lhs unless the lhs is a model
// input or read by several nodes; an add whose act side is no ActRegular is
// left as it is. Chained residual blocks merge over repeated runs. Afterwards
// nodes nobody reads are dropped (one sweep) and every function is sorted
// topologically. A dropped node still read elsewhere makes the matcher throw
// std::invalid_argument "Nodes are not preserved".
ir::InternalModule passMergeResidualActivation(const ir::InternalModule& mod);

}  // namespace ruvo::compile

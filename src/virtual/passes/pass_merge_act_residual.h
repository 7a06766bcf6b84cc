#pragma once
// Folds a quantized residual addition into the act-unit operation that
// produces one of its operands: add(ActRegular, x) becomes one ActResidual
// that reads the ActRegular's convolution and bias and takes x as its second
// input; a Clip that alone reads the add is folded in too.

#include "ir/graph.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

// Every function. The act side is the add's lhs unless the lhs is a model
// input or read by several nodes, or the rhs can itself be the act side while
// the lhs cannot (no ActRegular, an activation it cannot carry, or the rhs
// computed from the convolution result the lhs act reads). Either side may be
// a concatenation or a Clip left for an act layer of its own, as the residual
// side. The ActResidual computes what the pair
// computes up to the rounding of the act side's 8-bit output: a clip at real
// 0 that the act side applies (its own clip, or the saturation of an output
// type whose real lower end is 0) is carried over as the ActResidual's clip in
// the add's output domain, and a Clip after the add is folded only when the
// act side applies nothing. An add whose act side is no ActRegular, or whose
// activation the ActResidual cannot express (a clip whose real lower bound is
// not 0, a hard-swish cut at 0 by its output type, act-type codes that are not
// the architecture's), is left as it is. The olvet1 preset has its own
// act-type codes. Chained residual blocks merge over repeated runs.
// Afterwards nodes nobody reads are dropped (one sweep) and every function is
// sorted topologically. A dropped node still read elsewhere makes the matcher
// throw std::invalid_argument "Nodes are not preserved".
ir::InternalModule passMergeResidualActivation(const ir::InternalModule& mod, const vyn::Arch& arch);

}  // namespace ruvo::compile

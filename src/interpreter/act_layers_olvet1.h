#pragma once
// ActRegular and ActResidual as the olvet1 act unit computes them: the clip and
// hard-swish stay in the accumulator's per-channel scale with 32-bit (and
// wider, renormalised) intermediates, and one per-channel requantisation at the
// end undoes the renormalisation shifts.

#include "interpreter/act_layers.h"

namespace ruvo::execute::interpreter {

// Refused on the conditions of EvaluateActRegular.
void EvaluateActRegularOlvet1(void* output, const ir::ActRegular& node,
                              const ActRegularOperands& ops);
void EvaluateActRegularOlvet1With(void* output, const ir::ActRegular& node,
                                  const ActRegularOperands& ops, ActKernel kernel);
// Those refusals without computing; the operands' pointers are not read.
void CheckActRegularOlvet1(const ir::ActRegular& node, const ActRegularOperands& ops);

// Refused on the conditions of EvaluateActResidual.
void EvaluateActResidualOlvet1(void* output, const ir::ActResidual& node,
                               const ActResidualOperands& ops);
void EvaluateActResidualOlvet1With(void* output, const ir::ActResidual& node,
                                   const ActResidualOperands& ops, ActKernel kernel);
void CheckActResidualOlvet1(const ir::ActResidual& node, const ActResidualOperands& ops);

}  // namespace ruvo::execute::interpreter

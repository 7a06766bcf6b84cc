#pragma once
// Gives the single function the host's quantisation map back, which the
// interpreter's data movers read; most passes leave the map empty.

#include "ir/graph.h"

namespace ruvo::compile {

// Replaces the whole map (no merge). Refuses a module of zero or several
// functions with std::invalid_argument.
ir::InternalModule PassAttachQuantizationInfo(const ir::InternalModule& mod,
                                              const ir::QuantizationMap& qparams);

}  // namespace ruvo::compile

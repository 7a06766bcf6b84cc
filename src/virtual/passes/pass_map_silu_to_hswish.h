#pragma once
// The accelerator computes a quantized SiLU as a hard-swish: every SiLU
// becomes an HSwish with the same input, output and quantisation, so its
// readers need no rewiring. The float forms are left alone.

#include "ir/graph.h"

namespace ruvo::compile {

// Works on every function; the quantisation maps come back empty.
ir::InternalModule PassMapSiLUToHSwish(const ir::InternalModule& mod);

}  // namespace ruvo::compile

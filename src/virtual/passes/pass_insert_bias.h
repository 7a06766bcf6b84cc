#pragma once
// Gives every quantized convolution that feeds a Requantize directly an
// explicit zero bias, so each such chain reads QuantizedConv2d, BiasAdd,
// Requantize: the form the bias update corrects and the act merge folds.

#include "ir/graph.h"

namespace ruvo::compile {

// The rewrite alone: the bias constant "inserted_biasadd_<conv>_bias" (one
// Int32 zero per output channel) and the BiasAdd "inserted_biasadd_<conv>_biasadd"
// go between the two, in the matcher's node order. A second run adds nothing.
// Throws std::out_of_range for a convolution output without a channel axis.
ir::InternalModule InsertBias(const ir::InternalModule& mod);

// InsertBias, then every function sorted topologically (nodes the output
// does not need are dropped).
ir::InternalModule PassInsertBias(const ir::InternalModule& mod);

}  // namespace ruvo::compile

#pragma once
// Gives a consumer its own copy of a producer it shares with other nodes, so
// the passes after it can fold that producer into the one consumer. A copy's
// output id is the shared id + "_dup" + a number counted from 0 per shared id
// and function; it is placed directly before the consumer that caused it.
// The shared producer stays where it was; nothing is removed.

#include "ir/graph.h"

namespace ruvo::compile {

// Quantized graphs: a shared Pad is copied for each QuantizedConv2d and
// MaxPool2d reading it, a shared Int32VecConstant for each BiasAdd reading it
// as bias.
ir::InternalModule PassDuplicateNodes(const ir::InternalModule& mod);

// Float graphs: a shared FloatVecConstant is copied for each Conv2d reading it
// as weights and each BiasAdd reading it as bias.
ir::InternalModule PassDuplicateNodesF32(const ir::InternalModule& mod);

}  // namespace ruvo::compile

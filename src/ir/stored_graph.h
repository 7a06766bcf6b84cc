#pragma once
// Stored layout of graphs and modules: a graph is a structure of its node
// list and its quantisation map, a module a structure of its function map.
// id_counter is not stored; a graph read back counts from 0.

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/graph.h"
#include "ir/stored_operators.h"

namespace ruvo::ir {

NOP_EXTERNAL_STRUCTURE(Graph, operators, qparams);
NOP_EXTERNAL_STRUCTURE(InternalGraph, operators, qparams);
NOP_EXTERNAL_STRUCTURE(InternalModule, functions);

}  // namespace ruvo::ir

#pragma once
// Lists every node of a module on standard output, one line per node, and
// returns the module unchanged so that it can stand in a list of passes.
// Hosts call it; nothing inside the library does.

#include "ir/graph.h"

namespace ruvo::compile {

// "EXT HV IR (pass): <node>" per node; no line names the function.
ir::Module PassPrintHvIr(const ir::Module& mod);

// "EXT HV IR Function: <name>", then "  EXT HV IR: <node>" per node.
ir::InternalModule PassPrintHvIr(const ir::InternalModule& mod);

}  // namespace ruvo::compile

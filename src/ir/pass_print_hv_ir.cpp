/*
 * Walks the operators of each function in stored order, writes a line per node to standard output
 * and returns a copy of the module.
 */
#include "ir/pass_print_hv_ir.h"

#include <iostream>

#include "ir/printers.h"

namespace ruvo::compile {

ir::Module PassPrintHvIr(const ir::Module& mod) {
  for (const auto& [name, graph] : mod.functions) {
    for (const auto& node : graph.operators) {
      std::cout << "EXT HV IR (pass): ";
      // Applies the visitor directly, as the stream operator for nodes takes the internal union.
      node.Visit(ir::PrintVisitor{std::cout});
      std::cout << std::endl;
    }
  }
  return mod;
}

ir::InternalModule PassPrintHvIr(const ir::InternalModule& mod) {
  for (const auto& [name, graph] : mod.functions) {
    std::cout << "EXT HV IR Function: " << name << std::endl;
    for (const auto& node : graph.operators) {
      std::cout << "  EXT HV IR: " << node << std::endl;
    }
  }
  return mod;
}

}  // namespace ruvo::compile

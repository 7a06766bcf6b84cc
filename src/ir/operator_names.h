#pragma once
// Display names of the internal operator alternatives ("Var", "QConv",
// "ActReg", ...), shared by the interpreter's timing table, the quantizer and
// the Graphviz export.

#include <cstdint>
#include <string>

namespace ruvo::ir {

// Throws std::out_of_range "map::at" for an index outside 0 to 38.
std::string OperatorIdToStr(int32_t index);

}  // namespace ruvo::ir

#pragma once
// Display names of the internal operator alternatives ("Var", "QConv",
// "ActReg", ...), shared by the interpreter's timing table, the quantizer,
// the Graphviz export and the messages that name a node's kind.

#include <cstdint>
#include <string>
#include <type_traits>

#include "ir/operator_union.h"

namespace ruvo::ir {

// Throws std::out_of_range "map::at" for an index outside 0 to 38.
std::string OperatorIdToStr(int32_t index);

// The display name of record type T: an alternative of the internal union,
// or the empty node.
template <typename T>
std::string OperatorName() {
  if constexpr (std::is_same_v<T, nop::EmptyVariant>) {
    return "empty node";
  } else {
    return OperatorIdToStr(InternalOperator{}.index_of<T>());
  }
}

}  // namespace ruvo::ir

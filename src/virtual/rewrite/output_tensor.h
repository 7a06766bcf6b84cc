#pragma once
// Mutable access to a node's own output tensor, for passes that rename or
// reshape it in the copy they emit.

#include <type_traits>

#include "ir/operator_union.h"

namespace ruvo::compile {

// Null for the empty node and the output node, which have no output of their own.
template <typename Union>
ir::Tensor* OutputTensorOf(Union& node) {
  return node.Visit([](auto&& op) -> ir::Tensor* {
    using T = std::decay_t<decltype(op)>;
    if constexpr (std::is_same_v<T, nop::EmptyVariant> || std::is_same_v<T, ir::OutputNode>) {
      return nullptr;
    } else {
      return &op.output;
    }
  });
}

}  // namespace ruvo::compile

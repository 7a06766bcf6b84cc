/*
 * Compares two nodes of either union, first by alternative index and then by the held record's own
 * equality; two empty nodes count as equal.
 */
#include "ir/operator_union.h"

#include <type_traits>

namespace ruvo::ir {
namespace {

template <typename Union>
bool EqualNodes(const Union& a, const Union& b) {
  if (a.index() != b.index()) return false;
  return a.Visit([&b](const auto& lhs) {
    using T = std::decay_t<decltype(lhs)>;
    if constexpr (std::is_same_v<T, nop::EmptyVariant>) {
      return true;
    } else {
      // The matching index guarantees that get<T>() is not null here.
      return lhs == *b.template get<T>();
    }
  });
}

}  // namespace

bool operator==(const Operator& a, const Operator& b) { return EqualNodes(a, b); }
bool operator==(const InternalOperator& a, const InternalOperator& b) { return EqualNodes(a, b); }

}  // namespace ruvo::ir

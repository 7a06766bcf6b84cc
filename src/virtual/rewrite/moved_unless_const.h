#pragma once
// Passes that take a graph either from a caller who keeps it or handed over
// as a temporary share one body: its records are copied from the one and
// moved out of the other.

#include <type_traits>
#include <utility>

namespace ruvo::compile {

// `value` as an rvalue, unless it is const: then as the const lvalue to copy.
template <typename T>
decltype(auto) MovedUnlessConst(T& value) {
  if constexpr (std::is_const_v<T>) {
    return static_cast<const T&>(value);
  } else {
    return std::move(value);
  }
}

}  // namespace ruvo::compile

#pragma once
// The values behind a quantisation or weight operand, read without trusting
// the graph: a producer of another kind or an empty constant is refused.

#include <stdexcept>
#include <string>

#include "ir/operators.h"
#include "ir/relations.h"

namespace ruvo::compile {

template <typename Constant>
inline constexpr const char* kConstantKind = nullptr;
template <>
inline constexpr const char* kConstantKind<ir::Int8VecConstant> = "Int8VecConstant";
template <>
inline constexpr const char* kConstantKind<ir::Int32VecConstant> = "Int32VecConstant";
template <>
inline constexpr const char* kConstantKind<ir::FloatVecConstant> = "FloatVecConstant";

// The data of the constant producing `t`. Throws std::out_of_range "map::at"
// when nothing produces it, std::invalid_argument when the producer is not a
// `Constant`.
template <typename Constant>
const auto& ConstantValues(const Relations& rel, const ir::Tensor& t) {
  const Constant* c = rel.ops.at(t.id).template get<Constant>();
  if (c == nullptr) {
    throw std::invalid_argument("Tensor '" + t.id + "' must be produced by a constant of kind " +
                                kConstantKind<Constant>);
  }
  return c->data;
}

// The first of those values; also throws std::invalid_argument when there is none.
template <typename Constant>
auto FirstConstantValue(const Relations& rel, const ir::Tensor& t) {
  const auto& data = ConstantValues<Constant>(rel, t);
  if (data.empty()) throw std::invalid_argument("Constant tensor has no values: " + t.id);
  return data[0];
}

}  // namespace ruvo::compile

/*
 * Moves each operator record from one variant type into another, function by function and in node
 * order. Both directions visit the variant and wrap the held record again; going inward always
 * succeeds, going outward stops at a record the external union cannot hold.
 */
#include "virtual/passes/pass_transform_ir.h"

#include <type_traits>

#include "ir/internal_check.h"
#include "ir/operator_names.h"

namespace ruvo::compile {
namespace {

// True when T is one of the variant's alternatives, decided at compile time. The primary template
// has no definition, so a Union that is not a nop::Variant does not compile.
template <typename T, typename Union>
struct UnionHolds;
template <typename T, typename... Alternatives>
struct UnionHolds<T, nop::Variant<Alternatives...>>
    : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

ir::Operator ToExternal(const ir::InternalOperator& node) {
  return node.Visit([](const auto& op) -> ir::Operator {
    using T = std::decay_t<decltype(op)>;
    // The branch must be constexpr, because wrapping a record that is no alternative would not
    // compile. Such a record becomes an error at run time instead.
    if constexpr (UnionHolds<T, ir::Operator>::value) {
      return ir::Operator{op};
    } else {
      RUVO_INTERNAL() << "Cannot CastToExternal IR operation: " << ir::OperatorName<T>();
    }
  });
}

ir::InternalOperator ToInternal(const ir::Operator& node) {
  return node.Visit([](const auto& op) -> ir::InternalOperator {
    using T = std::decay_t<decltype(op)>;
    // An empty variant is visited as EmptyVariant, which is a marker and not a record to wrap, so
    // the result is a default-constructed, empty operator.
    if constexpr (std::is_same_v<T, nop::EmptyVariant>) {
      return ir::InternalOperator{};
    } else {
      return ir::InternalOperator{op};
    }
  });
}

}  // namespace

ir::InternalModule passTransformToInternalIr(const ir::Module& mod) {
  ir::InternalModule result;
  for (const auto& [name, graph] : mod.functions) {
    auto& converted = result.AddFunction(name);
    converted.operators.reserve(graph.operators.size());
    for (const auto& node : graph.operators) converted.operators.push_back(ToInternal(node));
    converted.qparams = graph.qparams;
  }
  return result;
}

ir::Module passTransformToExternalIr(const ir::InternalModule& mod) {
  ir::Module result;
  for (const auto& [name, graph] : mod.functions) {
    auto& converted = result.functions[name];  // names come from a map: never taken yet
    converted.operators.reserve(graph.operators.size());
    for (const auto& node : graph.operators) converted.operators.push_back(ToExternal(node));
    converted.qparams = graph.qparams;
  }
  return result;
}

}  // namespace ruvo::compile

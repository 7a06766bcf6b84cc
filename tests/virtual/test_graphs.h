#pragma once
// Small builders for hand-made internal graphs in pass tests.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/graph.h"
#include "virtual/relations.h"

namespace ruvo::compile::testing {

inline ir::Shape Dims(const std::vector<int32_t>& dims) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  return ir::Shape{dims, static_cast<int32_t>(dims.size()), size};
}

inline ir::Tensor T(const std::string& id, ir::DataType type = ir::DataType::Int8,
                    const std::vector<int32_t>& dims = {1, 4, 2, 2}) {
  return ir::Tensor{type, Dims(dims), id};
}

// A scalar-like constant of one value, shape [1].
inline ir::Tensor AddScale(ir::InternalGraph& g, const std::string& id, float value) {
  const ir::Tensor t = T(id, ir::DataType::Float32, {1});
  g.operators.emplace_back(ir::FloatVecConstant{{value}, t});
  return t;
}

inline ir::Tensor AddZeroPoint(ir::InternalGraph& g, const std::string& id, int32_t value) {
  const ir::Tensor t = T(id, ir::DataType::Int32, {1});
  g.operators.emplace_back(ir::Int32VecConstant{{value}, t});
  return t;
}

// Scale and zero-point constants named prefix "_s" and prefix "_z".
struct Qp {
  ir::Tensor scale;
  ir::Tensor zero_point;
};
inline Qp AddQp(ir::InternalGraph& g, const std::string& prefix, float scale, int32_t zero_point) {
  return Qp{AddScale(g, prefix + "_s", scale), AddZeroPoint(g, prefix + "_z", zero_point)};
}

inline ir::Tensor AddVar(ir::InternalGraph& g, const ir::Tensor& t) {
  g.operators.emplace_back(ir::Var{t});
  return t;
}

inline void AddOutputs(ir::InternalGraph& g, const std::vector<ir::Tensor>& outputs) {
  g.operators.emplace_back(ir::OutputNode{outputs});
}

// Output ids of the nodes, in node order ("GraphOutputs" for the output node).
inline std::vector<std::string> NodeIds(const ir::InternalGraph& g) {
  std::vector<std::string> ids;
  for (const auto& node : g.operators) ids.push_back(node.Visit(GetTensor{}).id);
  return ids;
}

// The node whose output id is `id`; null when absent or of another kind.
template <typename T>
const T* Find(const ir::InternalGraph& g, const std::string& id) {
  for (const auto& node : g.operators) {
    if (const T* op = node.get<T>(); op != nullptr && op->output.id == id) return op;
  }
  return nullptr;
}

template <typename T>
int CountOf(const ir::InternalGraph& g) {
  int n = 0;
  for (const auto& node : g.operators) n += node.is<T>() ? 1 : 0;
  return n;
}

inline ir::InternalModule ModuleOf(const ir::InternalGraph& g, const std::string& name = "main") {
  ir::InternalModule mod;
  mod.functions[name] = g;
  return mod;
}

}  // namespace ruvo::compile::testing

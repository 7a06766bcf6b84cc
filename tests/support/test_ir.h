#pragma once
// Small builders for hand-made test graphs of the passes.

#include <exception>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ir/ir.h"
#include "ir/relations.h"

namespace ruvo::compile::testing {

using Ids = std::vector<std::string>;

inline ir::Tensor T(const std::string& id, std::vector<int32_t> dims = {1, 8, 4, 4},
                    ir::DataType type = ir::DataType::Int8) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{type, ir::Shape{std::move(dims), rank, size}, id};
}

// Scalar quantisation constants as the quantizer emits them.
inline ir::InternalOperator Scale(const std::string& id, float value) {
  return ir::InternalOperator{ir::FloatVecConstant{{value}, T(id, {1}, ir::DataType::Float32)}};
}
inline ir::InternalOperator ZeroPoint(const std::string& id, int32_t value) {
  return ir::InternalOperator{ir::Int32VecConstant{{value}, T(id, {1}, ir::DataType::Int32)}};
}
inline ir::Tensor ScaleT(const std::string& id) { return T(id, {1}, ir::DataType::Float32); }
inline ir::Tensor ZeroPointT(const std::string& id) { return T(id, {1}, ir::DataType::Int32); }

inline ir::InternalOperator VarNode(const std::string& id) { return ir::InternalOperator{ir::Var{T(id)}}; }
inline ir::InternalOperator ReluNode(const std::string& in, const std::string& out) {
  return ir::InternalOperator{ir::ReLU{T(in), T(out)}};
}
inline ir::InternalOperator AddNode(const std::string& lhs, const std::string& rhs,
                                    const std::string& out) {
  return ir::InternalOperator{ir::AddOp{T(lhs), T(rhs), T(out)}};
}
inline ir::InternalOperator OutputOf(const std::vector<std::string>& ids) {
  ir::OutputNode out;
  for (const auto& id : ids) out.outputs.push_back(T(id));
  return ir::InternalOperator{out};
}

inline ir::InternalGraph GraphOf(std::vector<ir::InternalOperator> nodes) {
  ir::InternalGraph graph;
  graph.operators = std::move(nodes);
  return graph;
}

// A subgraph reading `inputs` and writing `output` (empty: writing nothing).
inline ir::InternalGraph Piece(const Ids& inputs, const std::string& output) {
  std::vector<ir::InternalOperator> nodes;
  for (const auto& id : inputs) nodes.push_back(VarNode(id));
  if (output.empty()) {
    nodes.push_back(OutputOf({}));
  } else {
    nodes.push_back(ReluNode(inputs.front(), output));
    nodes.push_back(OutputOf({output}));
  }
  return GraphOf(nodes);
}

inline ir::InternalModule ModuleOf(std::vector<ir::InternalOperator> nodes,
                                   const std::string& name = "main") {
  ir::InternalModule mod;
  mod.AddFunction(name).operators = std::move(nodes);
  return mod;
}

// An external function of its inputs and outputs alone, as the I/O areas read it.
inline ir::Graph FunctionOf(const std::vector<ir::Tensor>& inputs, const std::vector<ir::Tensor>& outputs) {
  ir::Graph g;
  for (const auto& t : inputs) g.operators.emplace_back(ir::Var{t});
  g.operators.emplace_back(ir::OutputNode{outputs});
  return g;
}

// A copy, so it can be taken of a pass's temporary result.
inline ir::InternalGraph OnlyGraph(const ir::InternalModule& mod) {
  return mod.functions.begin()->second;
}

// Output ids of a node list, "GraphOutputs" for the output node.
inline Ids NodeIds(const ir::InternalGraph& graph) {
  Ids ids;
  for (const auto& node : graph.operators) ids.push_back(node.Visit(GetTensor{}).id);
  return ids;
}

// The text of the std::invalid_argument the call throws, or "" when it succeeds.
template <typename F>
std::string RefusalOf(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace ruvo::compile::testing

/*
 * Builds the IR tensors, operators, modules and quantization domains that the pass tests feed in
 * and compare against. Operators are linked by tensor id: one reads another's output because both
 * hold a tensor of the same name. ModuleOf collects operators into one function, which Nodes reads
 * back, while Domain and Put fill the map of scales and zero points keyed by tensor id.
 */
#pragma once
// Small builders for the quantizer tests' float graphs.

#include <string>
#include <utility>
#include <vector>

#include "ir/ir.h"

namespace ruvo::quantizer::testing {

inline ir::Tensor F(const std::string& id, std::vector<int32_t> dims = {1, 2, 4, 4},
                    ir::DataType type = ir::DataType::Float32) {
  int32_t size = 1;
  for (const int32_t d : dims) size *= d;
  // Taken before dims is moved from below; an empty shape gives rank 0 and size 1.
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Tensor{type, ir::Shape{std::move(dims), rank, size}, id};
}

inline ir::Tensor Observed(ir::Tensor t) {
  t.id += "_observed";
  return t;
}

inline ir::Conv2d Conv(const ir::Tensor& in, const ir::Tensor& w, const ir::Tensor& out) {
  ir::Conv2d c;
  c.dilations = {1, 1};
  c.strides = {1, 1};
  c.groups = 1;
  c.outputChannels = w.shape.shape.empty() ? 0 : w.shape.shape[0];
  c.input = in;
  c.weights = w;
  c.output = out;
  return c;
}

// The comma fold appends left to right, so node order is argument order, which comparisons of
// whole node lists rely on.
template <typename... Ops>
ir::InternalModule ModuleOf(Ops&&... ops) {
  ir::InternalModule mod;
  ir::InternalGraph& g = mod.AddFunction("f");
  (g.operators.emplace_back(std::forward<Ops>(ops)), ...);
  return mod;
}

inline const std::vector<ir::InternalOperator>& Nodes(const ir::InternalModule& mod) {
  return mod.functions.begin()->second.operators;
}

}  // namespace ruvo::quantizer::testing

#include <tuple>

#include "quantizer/quantization_params.h"

namespace ruvo::quantizer::testing {

// A domain with the given scales, all zero points `zero_point`.
inline QuantizationParamNodeInfo Domain(const std::string& id, std::vector<float> scales,
                                        ir::DataType dtype = ir::DataType::UInt8,
                                        int32_t axis = 0, int32_t zero_point = 0) {
  QuantizationParamNodeInfo d{{}, axis, id, dtype};
  for (const float s : scales) d.q_params.push_back({s, zero_point});
  return d;
}

inline void Put(QuantizationParamMap& map, const QuantizationParamNodeInfo& d) {
  // Replaces an earlier domain of the same id, so a test can change one between calls.
  map[d.tensor_id] = d;
}

// The fields of a domain, for comparisons.
inline auto Fields(const QuantizationParamNodeInfo& d) {
  return std::make_tuple(d.q_params, d.axis, d.tensor_id, d.dtype);
}

}  // namespace ruvo::quantizer::testing

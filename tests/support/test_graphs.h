#pragma once
// Builders that append to a hand-made graph in pass tests, beside the node
// builders of test_ir.h.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_ir.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

inline ir::Shape Dims(const std::vector<int32_t>& dims) { return T("", dims).shape; }

// The shape of the small graphs: four channels of 2 x 2.
inline const std::vector<int32_t> kDims = {1, 4, 2, 2};

// The architecture of a preset such as "VYNK101S0001".
inline vyn::Arch ArchOf(const char* preset) { return vyn::Arch::FromString(std::string("arch: ") + preset).value(); }

inline ir::Tensor AddZeroPoint(ir::InternalGraph& g, const std::string& id, int32_t value) {
  g.operators.push_back(ZeroPoint(id, value));
  return ZeroPointT(id);
}

// Scale and zero-point constants named prefix "_s" and prefix "_z".
struct Qp {
  ir::Tensor scale;
  ir::Tensor zero_point;
};
inline Qp AddQp(ir::InternalGraph& g, const std::string& prefix, float scale, int32_t zero_point) {
  g.operators.push_back(Scale(prefix + "_s", scale));
  return Qp{ScaleT(prefix + "_s"), AddZeroPoint(g, prefix + "_z", zero_point)};
}

inline ir::Tensor AddVar(ir::InternalGraph& g, const ir::Tensor& t) {
  g.operators.emplace_back(ir::Var{t});
  return t;
}

inline void AddOutputs(ir::InternalGraph& g, const std::vector<ir::Tensor>& outputs) {
  g.operators.emplace_back(ir::OutputNode{outputs});
}

// A rank-0 tensor of one value.
inline ir::Tensor Scalar(const std::string& id, ir::DataType type) {
  return ir::Tensor{type, ir::Shape{{}, 0, 1}, id};
}

// A stride-1 convolution without padding whose quantisation tensors are the
// scalars "is", "iz", "ws" and "wz".
template <typename ConvOp = ir::QuantizedConv2d>
ConvOp Conv(const ir::Tensor& input, const ir::Tensor& weights, int32_t groups, int32_t out_channels,
            const ir::Tensor& output) {
  ConvOp conv;
  conv.dilations = {1, 1};
  conv.strides = {1, 1};
  conv.groups = groups;
  conv.outputChannels = out_channels;
  conv.input = input;
  conv.weights = weights;
  conv.input_scale = Scalar("is", ir::DataType::Float32);
  conv.input_zero_point = Scalar("iz", ir::DataType::Int32);
  conv.weight_scale = Scalar("ws", ir::DataType::Float32);
  conv.weight_zero_point = Scalar("wz", ir::DataType::Int32);
  conv.output = output;
  return conv;
}

// The node whose output id is `id`; null when absent or of another kind.
template <typename Op>
const Op* Find(const ir::InternalGraph& g, const std::string& id) {
  for (const auto& node : g.operators) {
    if (const Op* op = node.get<Op>(); op != nullptr && op->output.id == id) return op;
  }
  return nullptr;
}

// Every node comes after the producers of its inputs.
inline void ExpectTopological(const ir::InternalGraph& g) {
  const Relations rel(g);
  std::set<std::string> seen;
  for (const auto& id : rel.order) {
    for (const auto& input : rel.inputs.at(id)) EXPECT_EQ(seen.count(input), 1u) << input << " before " << id;
    seen.insert(id);
  }
}

template <typename Op>
int CountOf(const ir::InternalGraph& g) {
  int n = 0;
  for (const auto& node : g.operators) n += node.is<Op>() ? 1 : 0;
  return n;
}

}  // namespace ruvo::compile::testing

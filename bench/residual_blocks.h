#pragma once
// Quantized residual blocks as the rewrite passes leave them: 3x3
// convolution, ActRegular, 3x3 convolution, ActResidual with the block input,
// all of kC channels on kH x kH.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/graph.h"

namespace ruvo::bench {

inline ir::Tensor Make(const std::string& id, std::vector<int32_t> dims, ir::DataType type) {
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, id};
}

// Appends an operator record to the graph and gives its output.
template <class Record>
ir::Tensor AddRecord(ir::InternalGraph& g, Record record) {
  g.operators.emplace_back(record);
  return record.output;
}

inline ir::Tensor AddInts(ir::InternalGraph& g, const std::string& id, std::vector<int32_t> v) {
  const auto n = static_cast<int32_t>(v.size());
  return AddRecord(g, ir::Int32VecConstant{std::move(v), Make(id, {n}, ir::DataType::Int32)});
}

inline ir::Tensor AddFloats(ir::InternalGraph& g, const std::string& id, std::vector<float> v) {
  const auto n = static_cast<int32_t>(v.size());
  return AddRecord(g, ir::FloatVecConstant{std::move(v), Make(id, {n}, ir::DataType::Float32)});
}

// `blocks` blocks in a chain from the input "x"; the output of block b is
// "block_<b>" (the first "block"), the last one "out".
inline ir::InternalGraph ResidualBlocks(int32_t blocks, int32_t kC, int32_t kH, int32_t act_type) {
  ir::InternalGraph g;
  ir::Tensor x = Make("x", {1, kC, kH, kH}, ir::DataType::UInt8);
  g.qparams["x"] = {{0.05f, 3}};
  g.operators.emplace_back(ir::Var{x});
  const auto add = [&g](auto record) { return AddRecord(g, record); };
  const auto ints = [&g](const std::string& id, std::vector<int32_t> v) {
    return AddInts(g, id, std::move(v));
  };
  const auto floats = [&g](const std::string& id, std::vector<float> v) {
    return AddFloats(g, id, std::move(v));
  };
  const ir::Tensor zero = ints("zero", {0});
  const ir::Tensor zp = ints("zp", {3});
  const ir::Tensor one = floats("one", {1.0f});
  std::vector<float> channel_scales(kC);
  std::vector<int32_t> bias(kC);
  for (int32_t c = 0; c < kC; ++c) {
    channel_scales[c] = 0.0005f * static_cast<float>(1 + c % 7);
    bias[c] = 37 * c - 900;
  }
  const ir::Tensor scales = floats("scales", channel_scales);
  const ir::Tensor b = ints("bias", bias);
  const ir::Tensor out_scale = floats("out_scale", {0.05f});
  const auto conv = [&](const std::string& id, const ir::Tensor& in, const ir::Tensor& in_zp) {
    std::vector<int8_t> w(kC * kC * 9);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>((i * 2654435761u) >> 24);
    // Appended rather than id + "_w": GCC 12 warns falsely (-Wrestrict) on
    // the inlined insert at -O3.
    std::string weights_id = id;
    weights_id += "_w";
    const ir::Tensor weights = add(ir::Int8VecConstant{w, Make(weights_id, {kC, kC, 3, 3}, ir::DataType::Int8)});
    return add(ir::QuantizedConv2d{{1, 1}, {1, 1, 1, 1}, {1, 1}, 1, kC, in, weights, one, in_zp, one, zero,
                                   Make(id, {1, kC, kH, kH}, ir::DataType::Int32)});
  };
  for (int32_t k = 0; k < blocks; ++k) {
    std::string n;
    if (k != 0) {
      n += '_';
      n += std::to_string(k);
    }
    ir::ActRegular act{conv("conv0" + n, x, zp), b, scales, zero, out_scale, zp,
                       Make("act0" + n, {1, kC, kH, kH}, ir::DataType::UInt8)};
    act.clip_min = 3;
    act.clip_max = 200;
    act.act_type = act_type;
    act.scale_factor = 1.0 / 6.0;
    const ir::Tensor a0 = add(act);
    ir::ActResidual res{conv("conv1" + n, a0, zp), x, b, scales, zero, out_scale, zp, out_scale, zp,
                        Make(k + 1 == blocks ? "out" : "block" + n, {1, kC, kH, kH}, ir::DataType::UInt8)};
    res.act_type = act_type;
    res.add_before_act = true;
    x = add(res);
  }
  g.operators.emplace_back(ir::OutputNode{{x}});
  return g;
}

}  // namespace ruvo::bench

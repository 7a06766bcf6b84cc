#pragma once
// Architectures and layers for the layer parameter tests: a preset with the
// lane count and loading direction of the case, and convolutions whose
// weights and input zero point are constants of the graph.

#include <cstdint>
#include <string>
#include <vector>

#include "test_graphs.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

// VYNK101S0001 (data_row_merge 8) with `channels` lanes.
inline vyn::Arch ParamArch(int32_t channels,
                           vyn::Arch::WeightLoadingDirection direction = vyn::Arch::Horizontal) {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.channels = channels;
  arch.weight_loading_direction = direction;
  return arch;
}

// Weight value w at position i of the row-major [O, I, KH, KW] tensor, so
// every weight tells where it came from.
inline std::vector<int8_t> IndexedWeights(int32_t count) {
  std::vector<int8_t> w(count);
  for (int32_t i = 0; i < count; ++i) w[i] = static_cast<int8_t>(i % 251 - 125);
  return w;
}

// A convolution of `input` with an Int8 weight constant "<out>_w" of `dims`
// and an input zero point "<out>_iz" of `zero_point`.
template <typename ConvOp = ir::QuantizedConv2d>
ConvOp AddConvLayer(ir::InternalGraph& g, const ir::Tensor& input, const std::string& out,
                    const std::vector<int32_t>& dims, std::vector<int8_t> values, int32_t groups = 1,
                    ir::Dilations dilations = {1, 1}, int32_t zero_point = 0) {
  const ir::Tensor w = T(out + "_w", dims, ir::DataType::Int8);
  g.operators.emplace_back(ir::Int8VecConstant{std::move(values), w});
  const ir::Tensor zp = AddZeroPoint(g, out + "_iz", zero_point);
  ConvOp conv = Conv<ConvOp>(input, w, groups, dims.at(0), T(out, {1, dims.at(0), 4, 4}, ir::DataType::Int32));
  conv.dilations = dilations;
  conv.input_zero_point = zp;
  g.operators.emplace_back(conv);
  return conv;
}

}  // namespace ruvo::compile::testing

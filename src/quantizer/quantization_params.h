#pragma once
// The quantisation domain of a tensor: what an observer measures and what
// the quantize transform completes for every tensor of a graph.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ir/types.h"

namespace ruvo::quantizer {

struct QuantizationParameters {
  float scale = 1.0f;
  int32_t zero_point = 0;

  bool operator==(const QuantizationParameters&) const = default;
};

struct QuantizationParamNodeInfo {
  // One entry for the whole tensor, or one per channel along `axis`.
  std::vector<QuantizationParameters> q_params;
  // 1 for accumulators and activations (NCHW), 0 for weights and biases.
  int32_t axis = 0;
  std::string tensor_id;
  ir::DataType dtype = ir::DataType::UInt8;

  bool operator==(const QuantizationParamNodeInfo&) const = default;
};

// Tensor id to its domain.
using QuantizationParamMap = std::map<std::string, QuantizationParamNodeInfo>;

}  // namespace ruvo::quantizer

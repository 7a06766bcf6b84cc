#pragma once
// Small builders of hand-made graphs for the interpreter and quantizer tests.

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "ir/ir.h"

namespace ruvo::test {

inline ir::Shape MakeShape(std::vector<int32_t> dims) {
  const int32_t size = std::accumulate(dims.begin(), dims.end(), 1, std::multiplies<int32_t>());
  const auto rank = static_cast<int32_t>(dims.size());
  return ir::Shape{std::move(dims), rank, size};
}

inline ir::Tensor MakeTensor(const std::string& id, std::vector<int32_t> dims,
                             ir::DataType type = ir::DataType::Float32) {
  return ir::Tensor{type, MakeShape(std::move(dims)), id};
}

// Deterministic test values: multiples of `step` in [-levels, levels] * step.
inline std::vector<float> SteppedValues(size_t n, uint32_t seed, int32_t levels, float step) {
  std::vector<float> v(n);
  for (auto& e : v) {
    seed = seed * 1664525u + 1013904223u;
    e = static_cast<float>(static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(2 * levels + 1)) - levels) * step;
  }
  return v;
}

}  // namespace ruvo::test

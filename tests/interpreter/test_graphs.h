#pragma once
// Small builders for the interpreter tests.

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

}  // namespace ruvo::test

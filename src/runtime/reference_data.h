#pragma once
// Reference outputs a simulator run compares loaded tiles with: per node name
// an owned array of int8, uint8 or int32 elements, and its shape.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "ir/types.h"

namespace ruvo::execute {

struct ReferenceData {
  using Array = std::variant<std::vector<int8_t>, std::vector<uint8_t>, std::vector<int32_t>>;

  std::map<std::string, Array> data;
  std::map<std::string, ir::Shape> shapes;

  // Node name to the first byte of its array, the form the simulator takes.
  std::map<std::string, const void*> GetReferenceData() const {
    std::map<std::string, const void*> pointers;
    for (const auto& [name, array] : data) {
      pointers.emplace(name, std::visit([](const auto& a) -> const void* { return a.data(); }, array));
    }
    return pointers;
  }
};

}  // namespace ruvo::execute

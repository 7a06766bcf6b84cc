/*
 * Turns hex text into bytes and joins byte vectors, so a table can be assembled from pieces.
 */
#pragma once
// Byte tables written as hex text in tests: "B9 02 BA 00" or "01000000".

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace ruvo::testing {

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    // Spaces may stand anywhere, even inside a pair: "0 1" gives the single byte 1.
    if (c == ' ') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes.push_back(static_cast<uint8_t>(std::stoi(digits, nullptr, 16)));
      digits.clear();
    }
  }
  // A leftover digit means an incomplete last byte.
  if (!digits.empty()) throw std::invalid_argument("odd hex digit count: " + text);
  return bytes;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

}  // namespace ruvo::testing

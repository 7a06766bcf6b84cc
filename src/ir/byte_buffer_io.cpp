#include "ir/byte_buffer_io.h"

#include <fstream>

namespace ruvo::ir {

std::optional<std::vector<std::uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // Read in chunks rather than trusting a reported size: the path may name a
  // pipe or a directory.
  std::vector<std::uint8_t> bytes;
  char chunk[1 << 16];
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

}  // namespace ruvo::ir

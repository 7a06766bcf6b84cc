#include "dump_restore.h"

#include <fstream>
#include <stdexcept>

namespace ruvo::ir {

std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  // Read in chunks rather than trusting a reported size: the path may name a
  // pipe or a directory.
  std::vector<uint8_t> bytes;
  char chunk[1 << 16];
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

Graph RestoreFunc(const std::string& path) {
  if (auto graph = _TryRestore<Graph>(path)) return std::move(*graph);
  if (auto older = _TryRestore<backwards_comp::_GraphV0>(path)) {
    return older->UpgradeToCurrVersion();
  }
  throw std::runtime_error("Error: Deserialization: Invalid graph load from '" + path + "'");
}

}  // namespace ruvo::ir

#include "dump_restore.h"

#include <stdexcept>

namespace ruvo::ir {

Graph RestoreFunc(const std::string& path) {
  if (auto graph = _TryRestore<Graph>(path)) return std::move(*graph);
  if (auto older = _TryRestore<backwards_comp::_GraphV0>(path)) {
    return older->UpgradeToCurrVersion();
  }
  throw std::runtime_error("Error: Deserialization: Invalid graph load from '" + path + "'");
}

}  // namespace ruvo::ir

#pragma once
// Reading graph files: one stored Graph, or the older form that holds the
// node list alone and is upgraded to a Graph with empty qparams. The library
// writes no graph files.

#include <optional>
#include <string>
#include <vector>

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/byte_buffer_io.h"
#include "ir/graph.h"
#include "ir/stored_graph.h"

namespace ruvo::ir {
namespace backwards_comp {

// An older stored graph form that knows its current equivalent.
class RuvoGraphUpgrader {
 public:
  virtual ~RuvoGraphUpgrader() = default;
  virtual Graph UpgradeToCurrVersion() const = 0;
};

// Version 0: the node list without the quantisation map.
class _GraphV0 : public RuvoGraphUpgrader {
 public:
  std::vector<Operator> operators;

  Graph UpgradeToCurrVersion() const override { return Graph{operators, {}, 0}; }
};

NOP_EXTERNAL_STRUCTURE(_GraphV0, operators);

}  // namespace backwards_comp

// The whole content of the file; no value when it cannot be read.
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string& path);

// One stored T from the first byte of the file at `path`; no value when the
// file cannot be read or its bytes do not hold a T. Bytes after it are ignored.
template <typename T>
std::optional<T> _TryRestore(const std::string& path) {
  const auto bytes = ReadFileBytes(path);
  if (!bytes) return std::nullopt;
  T value;
  if (!DecodeFromBytes(*bytes, &value)) return std::nullopt;
  return value;
}

// The graph stored in the file at `path`, in either form. Throws
// std::runtime_error "Error: Deserialization: Invalid graph load from '<path>'"
// when the file holds neither.
Graph RestoreFunc(const std::string& path);

}  // namespace ruvo::ir

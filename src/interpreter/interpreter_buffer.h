#pragma once
// The inspection interface through which hosts look into an interpreter
// after a run: the executor and the quantizer implement it by forwarding to
// their interpreter.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ir/types.h"

namespace ruvo::interpreter {

// A view of one of the interpreter's arrays (not a copy), valid as long as
// the interpreter.
struct InterpreterBuffer {
  std::vector<int32_t> shape;  // outermost first; NCHW for 4-D tensors
  uint64_t size = 0;
  void* data = nullptr;
  ir::DataType dtype = ir::DataType::UInt8;
};

struct InterpreterNodeInfo {
  std::string id;       // the node's output tensor
  std::string op_type;  // the node kind's short name
};

class Interpreter_ {
 public:
  virtual ~Interpreter_() = default;
  virtual std::optional<InterpreterBuffer> GetInterpreterBuffer(const std::string& id) const = 0;
  virtual std::vector<InterpreterNodeInfo> GetInterpreterNodeList() const = 0;
};

}  // namespace ruvo::interpreter

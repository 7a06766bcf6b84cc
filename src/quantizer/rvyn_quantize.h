#pragma once
// The quantizer as a host sees it: built from the bytes of a "Quantizer"
// artefact (a float module with observers), it runs calibration inputs
// through the float interpreter, rewrites the model into quantized operators
// and hands back the quantized graph as bytes and its parameters as text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/interpreter_buffer.h"
#include "ir/ir.h"
#include "quantizer/pass_quantize_transform.h"
#include "quantizer/quantization_params.h"

namespace ruvo::quantizer {

class Quantizer : public interpreter::Interpreter_ {
 public:
  // Discards every observer's statistics; a stored transform result stays.
  virtual void Reset() = 0;
  // One calibration run: one pointer per model input in input order, then one
  // per model output, as the interpreter's Run takes them.
  virtual void RunCalibrationImage(const std::vector<void*>& buffers) = 0;
  // The domains of the last transform as JSON text, one line per tensor id.
  // Throws std::logic_error before the first QuantizeTransform.
  virtual std::string CalculateQParams() const = 0;
  // Quantizes the calibrated model and returns the stored bytes of its graph.
  // A model the rewrite refuses throws std::invalid_argument and leaves the
  // last result in place.
  virtual std::vector<uint8_t> QuantizeTransform() = 0;
};

class QuantizerImpl : public Quantizer {
 public:
  // Throws what the float interpreter's creation throws, and
  // std::invalid_argument "Unsupported multiple observers for " when two
  // observers watch one tensor.
  QuantizerImpl(const ir::InternalGraph& graph, const std::string& name);

  std::optional<interpreter::InterpreterBuffer> GetInterpreterBuffer(
      const std::string& id) const override;
  std::vector<interpreter::InterpreterNodeInfo> GetInterpreterNodeList() const override;
  void Reset() override;
  void RunCalibrationImage(const std::vector<void*>& buffers) override;
  std::string CalculateQParams() const override;
  std::vector<uint8_t> QuantizeTransform() override;

  // One domain per observer, keyed by the observed tensor.
  QuantizationParamMap GetQuantizationParams() const;
  // The stored bytes of the module's single graph; std::invalid_argument on
  // another count.
  static std::vector<uint8_t> SerializeGraph(const ir::Module& ext_mod);

 private:
  execute::interpreter::F32Interpreter interpreter_;
  ir::InternalGraph graph_;
  std::string func_name_;
  std::optional<QuantizeTransformResult> qtz_result_;
};

// Reads a "Quantizer" artefact: target (not examined), compatibility mode
// (must be NONE) and a module of exactly one function. Bytes that do not
// read back throw std::runtime_error "Error: Deserialization: ..."; another
// mode, another function count and a graph the float interpreter or the
// quantizer refuses throw std::invalid_argument.
std::unique_ptr<Quantizer> CreateQuantizer(const std::vector<uint8_t>& bytes);

// Refuses, as CreateQuantizer and a QuantizeTransform without calibration
// would, a module with observers that cannot be calibrated or quantized;
// allocates no arrays. Throws std::invalid_argument.
void CheckQuantizable(const ir::InternalModule& mod);

// The module of one function `name` whose graph `bytes` store;
// std::runtime_error "Error: Deserialization: ..." when the bytes do not read
// back as a graph.
ir::Module LoadRuvoQuantizedModule(const std::vector<uint8_t>& bytes, const std::string& name);

}  // namespace ruvo::quantizer

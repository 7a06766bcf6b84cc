/*
 * Turns a stored float module into a calibrated quantizer and the quantizer's state into a
 * quantized graph. Creation decodes the bytes and dry-runs the transform, so unsuitable models are
 * refused before an interpreter is built. Calibration runs then feed the observers inside the
 * interpreter, and the transform reads their parameters, rewrites a copy of the float graph, and
 * returns it serialized. The parameter text comes from the last stored transform, so a transform
 * has to precede it, while later runs or resets do not alter it.
 */
#include "quantizer/rvyn_quantize.h"

#include "quantizer/json_text.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <sstream>

#include <glog/logging.h>

#include "config/flags.h"
#include "interpreter/op_binders.h"
#include "ir/byte_buffer_io.h"
#include "ir/ir_check.h"
#include "ir/stored_graph.h"
#include "quantizer/observer_bindings.h"
#include "quantizer/quantizer_observers.h"
#include "virtual/passes/pass_transform_ir.h"
#include "virtual/passes/pass_validate_input_ir.h"

namespace ruvo::quantizer {
namespace {

// The observers select round-to-nearest for their parameter arithmetic; the
// caller's thread gets its own rounding mode back.
class ScopedRoundingMode {
 public:
  ScopedRoundingMode() : mode_(std::fegetround()) {}
  ~ScopedRoundingMode() { std::fesetround(mode_); }
  ScopedRoundingMode(const ScopedRoundingMode&) = delete;
  ScopedRoundingMode& operator=(const ScopedRoundingMode&) = delete;

 private:
  int mode_;
};

// Each call advances the shared reader, so the order of the calls is the layout of the artefact. A
// failed read throws before the value can be used.
template <typename T>
void ReadOrRefuse(ir::ByteSpanReader& reader, T* value) {
  const auto status = nop::Encoding<T>::Read(value, &reader);
  if (status.has_error()) {
    throw std::runtime_error(std::string("Error: Deserialization: ") + status.GetErrorMessage());
  }
}

// "[scale, zero point]", the scale in six significant digits; JSON has no
// text for a non-finite number, so such a scale is null.
void WriteParams(std::ostream& out, const QuantizationParameters& q) {
  out << '[';
  if (std::isfinite(q.scale)) {
    out << q.scale;
  } else {
    out << "null";
  }
  out << ", " << q.zero_point << ']';
}

// One domain per observer, keyed by the observed tensor; std::invalid_argument
// when two observers watch one tensor.
template <typename Observers>
QuantizationParamMap ParamsOf(const Observers& observers) {
  // Being a scope object, the guard also restores the mode when CalculateQParams or the duplicate
  // check below throws.
  const ScopedRoundingMode rounding;
  QuantizationParamMap params;
  for (const ObserverImplBase* observer : observers) {
    QuantizationParamNodeInfo info = observer->CalculateQParams();
    // The id is copied first because info is moved from in the emplace, and the message still
    // needs the id when the key is already taken.
    const std::string id = info.tensor_id;
    if (!params.emplace(id, std::move(info)).second) {
      throw std::invalid_argument("Unsupported multiple observers for " + id);
    }
  }
  return params;
}

// Such an observer gives scale 1 and zero point 0, which quantize a model's
// activations to nothing useful: the transform runs, the log says why.
template <typename Observers>
void WarnOfObserversWithoutData(const Observers& observers) {
  std::string ids;
  for (const ObserverImplBase* observer : observers) {
    if (!observer->SawData()) ids += (ids.empty() ? "" : ", ") + observer->observed_id();
  }
  if (ids.empty()) return;
  LOG(WARNING) << "QuantizeTransform without calibration data for the observers of " << ids
               << ": they give scale 1 and zero point 0; run RunCalibrationImage on representative inputs "
                  "first";
}

}  // namespace

QuantizerImpl::QuantizerImpl(const ir::InternalGraph& graph, const std::string& name)
    : interpreter_(graph, name), graph_(graph), func_name_(name) {
  // Operators are bound before the observers are looked up, since the observers are themselves
  // bound operators.
  interpreter_.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
  // The result is dropped; the call is made for its exception, so that two observers on one tensor
  // are refused here and not after a calibration.
  ParamsOf(GetAllObservers(interpreter_));
}

std::optional<interpreter::InterpreterBuffer> QuantizerImpl::GetInterpreterBuffer(
    const std::string& id) const {
  return interpreter_.GetInterpreterBuffer(id);
}

std::vector<interpreter::InterpreterNodeInfo> QuantizerImpl::GetInterpreterNodeList() const {
  return interpreter_.GetInterpreterNodeList();
}

void QuantizerImpl::Reset() {
  for (ObserverImplBase* observer : GetAllObservers(interpreter_)) observer->Reset();
}

void QuantizerImpl::RunCalibrationImage(const std::vector<void*>& buffers) {
  const ScopedRoundingMode rounding;
  interpreter_.Run(buffers);
}

QuantizationParamMap QuantizerImpl::GetQuantizationParams() const {
  return ParamsOf(GetAllObservers(interpreter_));
}

std::vector<uint8_t> QuantizerImpl::QuantizeTransform() {
  WarnOfObserversWithoutData(GetAllObservers(interpreter_));
  ir::InternalModule mod;
  // The rewrite works on a fresh copy, so graph_ stays the float graph and the transform can be
  // repeated after more calibration.
  mod.AddFunction(func_name_) = graph_;
  // A refused transform leaves the result of the last accepted one.
  QuantizeTransformResult result = PassQuantizeTransform(mod, GetQuantizationParams());
  std::vector<uint8_t> bytes =
      SerializeGraph(compile::passTransformToExternalIr(compile::PassValidateInputIr(result.module)));
  // Stored only once validation, conversion and serialization have all succeeded, so the text from
  // CalculateQParams belongs to the last transform whose bytes were produced.
  qtz_result_ = std::move(result);
  return bytes;
}

std::vector<uint8_t> QuantizerImpl::SerializeGraph(const ir::Module& ext_mod) {
  RUVO_CHECK_INPUT(ext_mod.functions.size() == 1, "Only 1 function allowed");
  // Only the graph is written and the function's name is dropped, which is why
  // LoadRuvoQuantizedModule takes a name from its caller.
  return ir::EncodeToBytes(ext_mod.functions.begin()->second);
}

std::string QuantizerImpl::CalculateQParams() const {
  if (!qtz_result_.has_value()) {
    throw std::logic_error(
        "Check failed: qtz_result_.has_value() Attempted to calculate Q params before "
        "quantization transformation is done");
  }
  if (flags::kQuantizerDebugDump) QuantizerDebugDump(interpreter_);
  std::ostringstream text;
  text << "{\n";
  const auto& domains = qtz_result_->q_params;
  for (auto it = domains.begin(); it != domains.end(); ++it) {
    text << JsonQuoted(it->first);
    // The outer bracket holds one pair per channel: scales 0.5 and 0.25 with zero points 3 and 0
    // give [[0.5, 3], [0.25, 0]]. A per-tensor domain keeps the outer bracket around its single
    // pair.
    text << " : [";
    const auto& q_params = it->second.q_params;
    for (size_t i = 0; i < q_params.size(); ++i) {
      if (i != 0) text << ", ";
      WriteParams(text, q_params[i]);
    }
    text << "]" << (std::next(it) == domains.end() ? "\n" : ",\n");
  }
  text << "}";
  return text.str();
}

std::unique_ptr<Quantizer> CreateQuantizer(const std::vector<uint8_t>& bytes) {
  ir::ByteSpanReader reader(bytes);
  int32_t target = 0;
  // The target is read only to move the reader on to the mode.
  ReadOrRefuse(reader, &target);
  uint32_t mode = 0;
  ReadOrRefuse(reader, &mode);
  const auto compat_mode = static_cast<execute::interpreter::CompatibilityMode>(mode);
  RUVO_CHECK_INPUT(compat_mode == execute::interpreter::CompatibilityMode::NONE,
                   "Compatibility mode is not supported for fp32 graphs");
  ir::InternalModule mod;
  ReadOrRefuse(reader, &mod);
  CheckQuantizable(mod);
  // Dereferencing begin() relies on CheckQuantizable having refused any function count but one.
  const auto& [name, graph] = *mod.functions.begin();
  return std::make_unique<QuantizerImpl>(graph, name);
}

void CheckQuantizable(const ir::InternalModule& mod) {
  RUVO_CHECK_INPUT(mod.functions.size() == 1, "Received more than 1 functions");
  const ir::InternalGraph& graph = mod.functions.begin()->second;
  // The observer pointers collected below are borrowed from ops, which therefore has to live until
  // ParamsOf has read them.
  const execute::interpreter::BoundOperators ops = execute::interpreter::BindWithoutArrays(
      graph, compile::ExecutionTarget::Interpreter, execute::interpreter::CompatibilityMode::NONE);
  // Unevaluated observers give the domains of a quantizer without calibration.
  std::vector<const ObserverImplBase*> observers;
  for (const auto& entry : ops) {
    // An observer derives from both the interpreter's operator type and ObserverImplBase, so the
    // cast crosses between the two bases; other operators give null and are skipped.
    if (const auto* observer = dynamic_cast<const ObserverImplBase*>(entry.second.get())) {
      observers.push_back(observer);
    }
  }
  // The rewritten module is discarded: the passes run for what they throw, over the same rewrite
  // and validation that QuantizeTransform uses.
  compile::PassValidateInputIr(PassQuantizeTransform(mod, ParamsOf(observers)).module);
}

ir::Module LoadRuvoQuantizedModule(const std::vector<uint8_t>& bytes, const std::string& name) {
  ir::Graph graph;
  const auto status = ir::DecodeFromBytes(bytes, &graph);
  if (status.has_error()) {
    throw std::runtime_error(std::string("Error: Deserialization: ") + status.GetErrorMessage());
  }
  ir::Module mod;
  // The graph is moved into the module, so its contents are not copied a second time after
  // decoding.
  mod.functions.emplace(name, std::move(graph));
  return mod;
}

}  // namespace ruvo::quantizer

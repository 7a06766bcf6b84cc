#include "quantizer/rvyn_quantize.h"

#include "quantizer/json_text.h"

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

#include <glog/logging.h>

#include "flags.h"
#include "interpreter/op_binders.h"
#include "ir/byte_buffer_io.h"
#include "ir/stored_graph.h"
#include "quantizer/quantizer_observers.h"
#include "virtual/pass_transform_ir.h"
#include "virtual/pass_validate_input_ir.h"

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

template <typename T>
void ReadOrDie(ir::ByteSpanReader& reader, T* value) {
  const auto status = nop::Encoding<T>::Read(value, &reader);
  CHECK(!status.has_error()) << "Error: Deserialization: " << status.GetErrorMessage();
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

}  // namespace

QuantizerImpl::QuantizerImpl(const ir::InternalGraph& graph, const std::string& name)
    : interpreter_(graph, name), graph_(graph), func_name_(name) {
  interpreter_.BindOperators<execute::interpreter::F32Interpreter::F32InterpreterOpBinder>();
}

std::optional<interpreter::InterpreterBuffer> QuantizerImpl::GetInterpreterBuffer(
    const std::string& id) const {
  return interpreter_.GetInterpreterBuffer(id);
}

std::vector<interpreter::InterpreterNodeInfo> QuantizerImpl::GetInterpreterNodeList() const {
  return interpreter_.GetInterpreterNodeList();
}

void QuantizerImpl::Reset() {
  for (ObserverImplBase* observer : interpreter_.GetAllObservers()) observer->Reset();
}

void QuantizerImpl::RunCalibrationImage(const std::vector<void*>& buffers) {
  const ScopedRoundingMode rounding;
  interpreter_.Run(buffers);
}

QuantizationParamMap QuantizerImpl::GetQuantizationParams() const {
  const ScopedRoundingMode rounding;
  QuantizationParamMap params;
  for (const ObserverImplBase* observer : interpreter_.GetAllObservers()) {
    QuantizationParamNodeInfo info = observer->CalculateQParams();
    const std::string id = info.tensor_id;
    if (!params.emplace(id, std::move(info)).second) {
      LOG(FATAL) << "Unsupported multiple observers for " << id;
    }
  }
  return params;
}

std::vector<uint8_t> QuantizerImpl::QuantizeTransform() {
  ir::InternalModule mod;
  mod.AddFunction(func_name_) = graph_;
  qtz_result_ = PassQuantizeTransform(mod, GetQuantizationParams());
  const ir::InternalModule validated = compile::PassValidateInputIr(qtz_result_->module);
  return SerializeGraph(compile::passTransformToExternalIr(validated));
}

std::vector<uint8_t> QuantizerImpl::SerializeGraph(const ir::Module& ext_mod) {
  CHECK(ext_mod.functions.size() == 1) << "Only 1 function allowed";
  return ir::EncodeToBytes(ext_mod.functions.begin()->second);
}

std::string QuantizerImpl::CalculateQParams() const {
  CHECK(qtz_result_.has_value())
      << "Attempted to calculate Q params before quantization transformation is done";
  if (flags::kQuantizerDebugDump) interpreter_.QuantizerDebugDump();
  std::ostringstream text;
  text << "{\n";
  const auto& domains = qtz_result_->q_params;
  for (auto it = domains.begin(); it != domains.end(); ++it) {
    text << JsonQuoted(it->first);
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
  ReadOrDie(reader, &target);
  uint32_t mode = 0;
  ReadOrDie(reader, &mode);
  const auto compat_mode = static_cast<execute::interpreter::CompatibilityMode>(mode);
  CHECK(compat_mode == execute::interpreter::CompatibilityMode::NONE)
      << "Compatibility mode is not supported for fp32 graphs";
  ir::InternalModule mod;
  ReadOrDie(reader, &mod);
  CHECK(mod.functions.size() == 1) << "Received more than 1 functions";
  const auto& [name, graph] = *mod.functions.begin();
  return std::make_unique<QuantizerImpl>(graph, name);
}

ir::Module LoadRuvoQuantizedModule(const std::vector<uint8_t>& bytes, const std::string& name) {
  ir::Graph graph;
  const auto status = ir::DecodeFromBytes(bytes, &graph);
  CHECK(!status.has_error()) << "Error: Deserialization: " << status.GetErrorMessage();
  ir::Module mod;
  mod.functions.emplace(name, std::move(graph));
  return mod;
}

}  // namespace ruvo::quantizer

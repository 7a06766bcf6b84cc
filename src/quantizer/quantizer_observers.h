#pragma once
// The observers the float interpreter binds to observer nodes: each passes
// its input through to its output, accumulates statistics of the values it
// sees during calibration, and turns them into quantisation parameters.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "interpreter/interpreter_op.h"
#include "ir/ir.h"
#include "ir/relations.h"
#include "quantizer/tensor_histogram.h"

namespace ruvo::quantizer {

// The quantisation pair of one tensor or channel; printed "[scale, zero point]".
struct QuantizationParameters {
  float scale = 1.0f;
  int32_t zero_point = 0;
  bool operator==(const QuantizationParameters&) const = default;
};
std::ostream& operator<<(std::ostream& out, const QuantizationParameters& q);

// The quantisation domain of one tensor.
struct QuantizationParamNodeInfo {
  std::vector<QuantizationParameters> q_params;  // one, or one per channel along axis
  int32_t axis = 0;
  std::string tensor_id;
  ir::DataType dtype = ir::DataType::UInt8;
};

// (qmin, qmax) of Int8 or UInt8, halved by reduce_range; other types are internal errors.
std::pair<int64_t, int64_t> CalculateQtzRanges(ir::DataType dtype, bool reduce_range);

// False when a list is empty or still holds a no-data marker.
bool CheckMinMaxValid(const std::vector<float>& min_v, const std::vector<float>& max_v);

class ObserverImplBase {
 public:
  // An internal error on a target other than WEIGHTS or ACTIVATIONS, a missing buffer or
  // non-float tensors; throws std::out_of_range when no node produces the
  // input, and std::invalid_argument when the input and output differ in
  // size or a per-channel observer has no channels to read.
  ObserverImplBase(const ir::QuantizerObserver& node, const compile::Relations& rel,
                   execute::interpreter::BufferMap& buffers, bool reduce_range);
  virtual ~ObserverImplBase() = default;

  virtual void DumpRawParameters(std::ostream& out) const = 0;
  virtual QuantizationParamNodeInfo CalculateQParams() const = 0;
  virtual void Reset() { eval_count_ = 0; }
  // False until a calibration run reaches the observer after a reset.
  bool SawData() const { return eval_count_ > 0; }
  const std::string& observed_id() const { return observed_id_; }

  // Scale and zero point per channel from its minimum and maximum.
  QuantizationParamNodeInfo CalculateQParamsImpl(const std::vector<float>& min_v,
                                                 const std::vector<float>& max_v) const;

  // One JSON object; its closing line ends in a comma unless it is the last.
  void DebugDump(std::ostream& out, bool last = true) const;

 protected:
  // Copies the observed values to the pass-through output; a constant's only
  // while it is measured, and nothing where the output shares the input's
  // array.
  void PassThrough(void* output) const;
  // Constants are measured once per reset cycle.
  bool Measures() const { return !(is_constant_input_ && eval_count_ > 0); }

  ir::Tensor input_;
  ir::QuantizerObserverTarget target_;
  ir::QuantizationMode mode_;
  ir::QuantizationScheme scheme_;
  ir::DataType dtype_;
  ir::Tensor output_;
  bool is_constant_input_ = false;
  std::string observed_id_;
  int64_t axis_ = 0;
  uint64_t channels_ = 1;
  int64_t num_elements_ = 0;
  const float* input_data_ = nullptr;
  bool reduce_range_ = false;
  uint64_t eval_count_ = 0;
};

class MinMaxObserverImpl : public execute::interpreter::InterpreterOpImpl_<ir::MinMaxObserver>,
                           public ObserverImplBase {
 public:
  MinMaxObserverImpl(const ir::MinMaxObserver& node, const compile::Relations& rel,
                     execute::interpreter::BufferMap& buffers);
  void Evaluate() override;
  void DumpRawParameters(std::ostream& out) const override;
  QuantizationParamNodeInfo CalculateQParams() const override;
  void Reset() override;

 private:
  std::vector<float> min_vals_;
  std::vector<float> max_vals_;
};

// Per tensor only: "Histogram observer can only be PER_TENSOR mode".
class HistogramObserverImpl
    : public execute::interpreter::InterpreterOpImpl_<ir::HistogramObserver>,
      public ObserverImplBase {
 public:
  HistogramObserverImpl(const ir::HistogramObserver& node, const compile::Relations& rel,
                        execute::interpreter::BufferMap& buffers);
  void Evaluate() override;
  void DumpRawParameters(std::ostream& out) const override;
  QuantizationParamNodeInfo CalculateQParams() const override;
  void Reset() override;

 private:
  TensorHistogram histogram_;
};

}  // namespace ruvo::quantizer

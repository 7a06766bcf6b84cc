/*
 * Measures the value range of float tensors while the interpreter runs and turns it into scales
 * and zero points. Construction validates the node and fixes its channel layout; each Evaluate
 * then folds the input into a running range, kept as extremes per channel or as a histogram, and
 * passes the floats on unchanged. CalculateQParams hands the gathered range to one shared formula,
 * so it belongs after the calibration runs. Reset discards what was measured so that calibration
 * can start again.
 */
#include "quantizer/quantizer_observers.h"

#include "ir/internal_check.h"
#include "quantizer/json_text.h"
#include "quantizer/observed_extremes.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ir/ir_check.h"
#include "quantizer/round_half_even.h"

namespace ruvo::quantizer {
namespace {

// These two form the empty range: the minimum starts at the largest float and the maximum at the
// lowest, so ordinary values replace them, and finding one still in place later marks a channel
// that measured nothing.
constexpr float kMaxFloat = std::numeric_limits<float>::max();
constexpr float kLowestFloat = std::numeric_limits<float>::lowest();
// Below this many values an observer measures on the calling thread.
constexpr uint64_t kParallelValues = uint64_t{1} << 16;

std::string FloatText(float v) {
  // The longest finite float takes 47 characters with sign and six decimals, so 64 suffice.
  // Magnitudes below 0.0000005 print as zero.
  char text[64];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(v));
  return text;
}

std::string ListText(const std::vector<float>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + FloatText(values[i]);
  return text + "]";
}

// The final entry of an object must set last, because JSON allows no trailing comma.
void Entry(std::ostream& out, const char* key, const std::string& value, bool last = false) {
  out << '"' << key << "\" : " << value << (last ? "" : ",") << "\n";
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const QuantizationParameters& q) {
  return out << "[" << q.scale << ", " << q.zero_point << "]";
}

// A reduced range gives up one bit, leaving 128 levels instead of 256. Types other than Int8 and
// UInt8 are an internal error.
std::pair<int64_t, int64_t> CalculateQtzRanges(ir::DataType dtype, bool reduce_range) {
  switch (dtype) {
    case ir::DataType::Int8: return reduce_range ? std::pair<int64_t, int64_t>{-64, 63} : std::pair<int64_t, int64_t>{-128, 127};
    case ir::DataType::UInt8: return reduce_range ? std::pair<int64_t, int64_t>{0, 127} : std::pair<int64_t, int64_t>{0, 255};
    default: RUVO_INTERNAL() << "Unsupported target type for quantization";
  }
}

// One channel that still holds its start value invalidates the whole set, not just that channel.
bool CheckMinMaxValid(const std::vector<float>& min_v, const std::vector<float>& max_v) {
  if (min_v.empty() || max_v.empty()) return false;
  for (const float v : min_v) if (v == kMaxFloat) return false;
  for (const float v : max_v) if (v == kLowestFloat) return false;
  return true;
}

ObserverImplBase::ObserverImplBase(const ir::QuantizerObserver& node,
                                   const compile::Relations& rel,
                                   execute::interpreter::BufferMap& buffers, bool reduce_range)
    : input_(node.input),
      target_(node.target),
      mode_(node.mode),
      scheme_(node.scheme),
      dtype_(node.dtype),
      output_(node.output) {
  const std::string& id = node.output.id;
  RUVO_CHECK_INPUT(node.target == ir::QuantizerObserverTarget::WEIGHTS ||
                       node.target == ir::QuantizerObserverTarget::ACTIVATIONS,
                   "Unknown QuantizerObserverTarget " << static_cast<int32_t>(node.target)
                                                      << " of observer " << id);
  RUVO_CHECK_INPUT(node.mode == ir::QuantizationMode::PER_TENSOR ||
                       node.mode == ir::QuantizationMode::PER_CHANNEL,
                   "Unknown QuantizationMode " << static_cast<int32_t>(node.mode) << " of observer "
                                               << id);
  RUVO_CHECK_INPUT(node.scheme == ir::QuantizationScheme::SYMMETRIC ||
                       node.scheme == ir::QuantizationScheme::AFFINE,
                   "Unknown Quantization scheme " << static_cast<int32_t>(node.scheme)
                                                  << " of observer " << id);
  RUVO_CHECK_INPUT(node.dtype == ir::DataType::UInt8 || node.dtype == ir::DataType::Int8,
                   "Unsupported target type for quantization of observer " << id);
  RUVO_CHECK_INPUT(node.output.type == ir::DataType::Float32, "Only float32 observers are allowed");
  RUVO_CHECK_INPUT(node.input.type == ir::DataType::Float32, "Only float32 observers are allowed");
  execute::interpreter::CheckOperand(rel, node.input);
  const ir::InternalOperator& producer = rel.ops.at(node.input.id);
  is_constant_input_ = producer.is<ir::FloatVecConstant>() || producer.is<ir::Int32VecConstant>() ||
                       producer.is<ir::Int8VecConstant>();
  observed_id_ = node.input.id;
  if (node.mode != ir::QuantizationMode::PER_TENSOR) {
    // Channels lie on axis 0 for weights and on axis 1 for activations: an activation shaped {1,
    // 16, 8, 8} has 16. Refusing a missing or non-positive dim also keeps the later division by
    // channels_ away from zero.
    axis_ = node.target == ir::QuantizerObserverTarget::WEIGHTS ? 0 : 1;
    const auto& dims = node.output.shape.shape;
    if (dims.size() <= static_cast<size_t>(axis_) || dims[axis_] <= 0) {
      throw std::invalid_argument("Per-channel observer " + node.output.id + " has no channels");
    }
    channels_ = static_cast<uint64_t>(dims[axis_]);
  }
  num_elements_ = node.output.shape.size;
  // The pointer is kept and read on every run, so the buffer must stay at this address as long as
  // the observer is in use.
  input_data_ = execute::interpreter::GetChecked<float>(node.input, buffers);
  reduce_range_ = reduce_range;
  // Evaluate and PassThrough take their element count from the output shape but may read the input
  // with it, so a larger output would run past the input buffer.
  if (node.input.shape.size != node.output.shape.size) {
    throw std::invalid_argument("Observer " + node.output.id + " must keep its input's size");
  }
}

void ObserverImplBase::PassThrough(void* output) const {
  // A constant's values reach the output on the first run and stay there:
  // only this observer writes its array.
  if (!Measures() || output == input_data_) return;
  // A negative count cast to size_t would become a huge copy length, hence the test before the
  // cast.
  if (num_elements_ > 0) std::memcpy(output, input_data_, static_cast<size_t>(num_elements_) * sizeof(float));
}

// Derives one scale and zero point per channel. Affine UInt8 with range -1 to 3 gives scale 4 /
// 255, about 0.0157; lo / scale is -63.75, rounds to -64, and the zero point becomes 0 + 64 = 64.
// Symmetric Int8 with range -2 to 1 takes the larger magnitude: 2 / 127.5, also about 0.0157, with
// zero point 0.
QuantizationParamNodeInfo ObserverImplBase::CalculateQParamsImpl(
    const std::vector<float>& min_v, const std::vector<float>& max_v) const {
  RUVO_CHECK_EQ(min_v.size(), channels_);
  RUVO_CHECK_EQ(max_v.size(), channels_);
  const auto [qmin, qmax] = CalculateQtzRanges(dtype_, reduce_range_);
  QuantizationParamNodeInfo info{{}, static_cast<int32_t>(axis_), observed_id_, dtype_};
  if (!CheckMinMaxValid(min_v, max_v)) {
    // Without a valid range in every channel, all of them fall back to scale 1 and zero point 0.
    info.q_params.assign(channels_, QuantizationParameters{1.0f, 0});
    return info;
  }
  const float levels = static_cast<float>(qmax - qmin);
  for (uint64_t c = 0; c < channels_; ++c) {
    // The range is widened to contain zero, so that real 0 maps to an integer inside the target
    // range: observed values from 2 to 6 are treated as 0 to 6.
    const float lo = min_v[c] < 0.0f ? min_v[c] : 0.0f;
    const float hi = max_v[c] > 0.0f ? max_v[c] : 0.0f;
    QuantizationParameters q;
    if (scheme_ == ir::QuantizationScheme::SYMMETRIC) {
      // The epsilon floor keeps the scale above zero for a channel holding nothing but zeros; a
      // zero scale would make later divisions by it meaningless.
      q.scale = std::fmax(std::fmax(hi, -lo) / (levels * 0.5f), std::numeric_limits<float>::epsilon());
      q.zero_point = dtype_ == ir::DataType::UInt8 ? 128 : 0;
    } else if (scheme_ == ir::QuantizationScheme::AFFINE) {
      q.scale = std::fmax((hi - lo) / levels, std::numeric_limits<float>::epsilon());
      // Clamped in float: lo / scale may lie beyond any integer.
      const auto n = static_cast<float>(RoundHalfEven(lo / q.scale));
      // An infinite lo over an infinite scale yields NaN, which has no defined integer conversion,
      // so the zero point then takes qmin.
      const float zero_point = std::isnan(n) ? static_cast<float>(qmin)
                                             : std::fmin(std::fmax(static_cast<float>(qmin) - n, static_cast<float>(qmin)),
                                                         static_cast<float>(qmax));
      q.zero_point = static_cast<int32_t>(zero_point);
    } else {
      RUVO_INTERNAL() << "Unknown Quantization scheme";
    }
    info.q_params.push_back(q);
  }
  return info;
}

void ObserverImplBase::DebugDump(std::ostream& out, bool last) const {
  out << "{\n";
  Entry(out, "observed_id", JsonQuoted(observed_id_));
  Entry(out, "channels", std::to_string(channels_));
  // The derived class writes its entries here and has to finish with one marked last, since the
  // closing brace follows directly.
  DumpRawParameters(out);
  out << (last ? "}\n" : "},\n");
}

// Base classes are constructed before members, so channels_ already has its final value when it
// sizes the two vectors.
MinMaxObserverImpl::MinMaxObserverImpl(const ir::MinMaxObserver& node,
                                       const compile::Relations& rel,
                                       execute::interpreter::BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers),
      ObserverImplBase(node, rel, buffers, false),
      min_vals_(channels_, kMaxFloat),
      max_vals_(channels_, kLowestFloat) {}

void MinMaxObserverImpl::Evaluate() {
  if (Measures()) {
    // Weights shaped {16, 3, 3, 3} give 432 / 16 = 27 values per channel, so the scan of channel 5
    // starts at offset 135.
    const uint64_t per = static_cast<uint64_t>(n.output.shape.size) / channels_;
    const auto channels = static_cast<int64_t>(channels_);
    // Channels in parallel where there are several; one channel's values are
    // scanned in parallel chunks instead.
#pragma omp parallel for schedule(static) if (channels > 1 && per * channels_ >= kParallelValues)
    for (int64_t c = 0; c < channels; ++c) {
      // Seeding the scan with the stored extremes makes the range accumulate over batches. Each
      // iteration writes its own index alone, so the parallel loop needs no lock.
      const Extremes e = ScanExtremes(input_data_ + c * per, per, {min_vals_[c], max_vals_[c]}, false);
      min_vals_[c] = e.min;
      max_vals_[c] = e.max;
    }
  }
  PassThrough(output_buffer);
  // Counted last, so that the Measures() calls here and in PassThrough see the same count within
  // one run.
  ++eval_count_;
}

void MinMaxObserverImpl::DumpRawParameters(std::ostream& out) const {
  Entry(out, "min_vals", ListText(min_vals_));
  Entry(out, "max_vals", ListText(max_vals_));
  Entry(out, "observer_type", JsonQuoted("MinMaxObserver"), true);
}

QuantizationParamNodeInfo MinMaxObserverImpl::CalculateQParams() const {
  return CalculateQParamsImpl(min_vals_, max_vals_);
}

// Restores the empty range, so CalculateQParams returns the fallback parameters until another run
// measures values.
void MinMaxObserverImpl::Reset() {
  ObserverImplBase::Reset();
  min_vals_.assign(channels_, kMaxFloat);
  max_vals_.assign(channels_, kLowestFloat);
}

HistogramObserverImpl::HistogramObserverImpl(const ir::HistogramObserver& node,
                                             const compile::Relations& rel,
                                             execute::interpreter::BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers), ObserverImplBase(node, rel, buffers, node.reduce_range) {
  // One histogram covers the whole tensor, and CalculateQParams passes vectors of one element
  // whose size must equal channels_.
  RUVO_CHECK_INPUT(node.mode == ir::QuantizationMode::PER_TENSOR,
                   "Histogram observer can only be PER_TENSOR mode");
}

void HistogramObserverImpl::Evaluate() {
  if (Measures()) {
    const auto count = static_cast<uint64_t>(n.input.shape.size);
    // Non-finite values have no bin: they neither widen the range nor count.
    const Extremes e = ScanExtremes(input_data_, count, {kMaxFloat, kLowestFloat}, true);
    // The first run starts from an empty histogram; later runs add their batches to it. The
    // extremes above are those of the current batch, unlike the running ones of the min-max
    // observer.
    if (eval_count_ == 0) histogram_.Reset();
    histogram_.AddBatch(input_data_, count, e.min, e.max);
  }
  PassThrough(output_buffer);
  ++eval_count_;
}

void HistogramObserverImpl::DumpRawParameters(std::ostream& out) const {
  Entry(out, "min_val", FloatText(histogram_.min_val()));
  Entry(out, "max_val", FloatText(histogram_.max_val()));
  Entry(out, "histogram_data", ListText(histogram_.hist()));
  Entry(out, "observer_type", JsonQuoted("HistogramObserver"), true);
}

QuantizationParamNodeInfo HistogramObserverImpl::CalculateQParams() const {
  // The bounds come from a search over the histogram and then go through the same scale and
  // zero-point formula as measured extremes.
  const auto [lo, hi] = histogram_.NonLinearParamSearch();
  return CalculateQParamsImpl({lo}, {hi});
}

void HistogramObserverImpl::Reset() {
  ObserverImplBase::Reset();
  histogram_.Reset();
}

}  // namespace ruvo::quantizer

/*
 * Runs the float operators on the CPU. Each constructor checks its node and prepares what stays
 * the same between runs; Evaluate then fetches the current input arrays from the buffer map and
 * fills output_buffer. Convolutions, ReLU, max pooling and most additions go through prepared
 * oneDNN primitives, while the rest loop here. A convolution may also hold back its NCHW output:
 * deferred_ says that one is pending and result_kept_ whether it can be written without
 * recomputing. SetKeptNhwcInput and Expose settle that state, so the former must hear of a
 * source's withdrawal while the source is still readable.
 */
#include "interpreter/float_ops.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "interpreter/conv_geometry.h"
#include "interpreter/execute_util.h"
#include "interpreter/interpreter_utils.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

// The message pieces are built by the caller even when the condition holds, so this suits
// constructors and not per-element loops.
void Require(bool condition, const std::string& node, const std::string& what) {
  if (!condition) throw std::invalid_argument("Node " + node + ": " + what);
}

void RequireFloat4d(const std::string& node, const ir::Tensor& t) {
  // Tests the length of the dims list and not the separate rank field, because callers go on to
  // index dims 0 to 3.
  Require(t.type == ir::DataType::Float32 && t.shape.shape.size() == 4, node,
          "tensor " + t.id + " must be a four-dimensional Float32 tensor");
}

// What the oneDNN (de)convolution reads by the node's dims: each memory it is
// handed must span exactly its array.
template <typename Node>
void CheckConvolution(const Node& n, const compile::Relations& rel) {
  const std::string& id = n.output.id;
  CheckOperand(rel, n.input);
  CheckOperand(rel, n.weights);
  RequireFloat4d(id, n.input);
  RequireFloat4d(id, n.weights);
  RequireFloat4d(id, n.output);
  CheckConvGeometry(n);
}

// The observer that produces `id`, null for any other producer.
const ir::QuantizerObserver* ObserverOf(const compile::Relations& rel, const std::string& id) {
  // An id without an operator makes at throw std::out_of_range; null is returned only for a
  // producer that is no observer.
  const ir::InternalOperator& producer = rel.ops.at(id);
  if (const auto* minmax = producer.get<ir::MinMaxObserver>()) return minmax;
  return producer.get<ir::HistogramObserver>();
}

// The values `weights` hold whenever `node` runs: those of a constant node
// ahead of it in graph order, read directly or through observers ahead of it
// (which pass their input through unchanged on every run). Null otherwise.
const float* ConstantAhead(const compile::Relations& rel, const ir::Tensor& weights,
                           const std::string& node) {
  // The chain from the constant to the weights, constant first.
  std::vector<std::string> chain{weights.id};
  // Builds the chain backwards from the weights. If observer w reads observer a, which reads
  // constant k, it becomes w, a, k, and the loop ends at k because k is no observer.
  while (const ir::QuantizerObserver* observer = ObserverOf(rel, chain.back())) {
    // A chain longer than the graph order must repeat an id, and without this exit a cycle would
    // be followed forever.
    if (chain.size() > rel.order.size()) return nullptr;  // observers in a cycle
    chain.push_back(observer->input.id);
  }
  const auto* constant = rel.ops.at(chain.back()).get<ir::FloatVecConstant>();
  // The whole weight tensor is read from the constant, so one holding fewer elements is turned
  // down and the weights are read from their array on every run instead.
  if (constant == nullptr || constant->data.size() < static_cast<size_t>(weights.shape.size)) {
    return nullptr;
  }
  // One pass over the order advances through the chain only when its ids appear constant first.
  // With chain k, a, w before node c, the order k, a, w, c matches all three and yields the data;
  // k, w, a, c is still waiting for w when it reaches c, so the result is null.
  auto next = chain.rbegin();
  for (const auto& id : rel.order) {
    if (next != chain.rend() && id == *next) ++next;
    if (id == node) break;
  }
  return next == chain.rend() ? constant->data.data() : nullptr;
}

// first + second with the second broadcast: both of rank 4 or less after
// left-padding, every dim of the second equal to the first's or 1.
void CheckBroadcastAdd(const std::string& node, const ir::Tensor& first, const ir::Shape& second,
                       const ir::Tensor& output) {
  Require(first.type == output.type, node, "operands and output must share a type");
  Require(first.shape.shape.size() == 4 && output.shape.shape == first.shape.shape, node,
          "the first operand must be four-dimensional and have the output's dims");
  Require(second.shape.size() <= 4, node, "the second operand has more than four dims");
  // Aligns the trailing dims. For a first operand of {1, 8, 4, 4} and a second of {8, 1, 1}, lead
  // is 1, so the 8 is compared with the channel dim. Only the second operand may stretch, as the
  // first already has the output's dims.
  const size_t lead = 4 - second.shape.size();
  for (size_t k = 0; k < second.shape.size(); ++k) {
    const int32_t d = second.shape[k];
    Require(d == 1 || d == first.shape.shape[lead + k], node,
            "the second operand does not broadcast over the first");
  }
}

}  // namespace

// The comma expression runs CheckConvolution before the primitive is built from the node, which a
// check in the constructor body would be too late for. The primitive takes a bias operand, so one
// zero per output channel is supplied and the result is the plain convolution.
template <typename Node, typename Primitive>
FloatConvImpl<Node, Primitive>::FloatConvImpl(const Node& node, const compile::Relations& rel,
                                              BufferMap& buffers)
    : InterpreterOpImpl_<Node>(node, rel, buffers),
      primitive_((CheckConvolution(node, rel), node),
                 {dnnl::memory::data_type::f32, dnnl::memory::data_type::f32,
                  dnnl::memory::data_type::f32, dnnl::memory::data_type::f32}),
      zero_bias_(static_cast<size_t>(node.outputChannels)) {
  // Weights known to be constant are reordered once here; all others are fetched and passed again
  // on each run.
  if (const float* weights = ConstantAhead(rel, node.weights, node.output.id)) {
    primitive_.KeepWeights(weights);
  }
}

template <typename Node, typename Primitive>
void FloatConvImpl<Node, Primitive>::Evaluate() {
  // Null is allowed here because Execute ignores this argument once the weights are kept.
  const float* weights =
      primitive_.KeepsWeights() ? nullptr : GetChecked<float>(this->n.weights, this->bufs);
  // With a kept source the result can be computed again, so Execute is told not to hold a copy of
  // it. This must be set before the call, which takes it as its last argument.
  result_kept_ = kept_input_ == nullptr;
  deferred_ = primitive_.Execute(GetChecked<float>(this->n.input, this->bufs), weights,
                                 this->output_buffer, zero_bias_.data(), nhwc_input_, nhwc_output_,
                                 may_defer_ && !exposed_, result_kept_);
}

// A call for another tensor, or for a convolution without an NHWC source or kept weights, changes
// nothing, so kept_input_ stays as it was.
template <typename Node, typename Primitive>
void FloatConvImpl<Node, Primitive>::SetKeptNhwcInput(const std::string& input_id, const void* kept) {
  // Only constant weights and the one input determine the result.
  if (input_id != this->n.input.id || !primitive_.ComputesNhwcSource() || !primitive_.KeepsWeights()) {
    return;
  }
  // Null withdraws the source. A pending result without a copy depends on it, so it is recomputed
  // from the old pointer before that pointer is overwritten; the old array must stay readable
  // until this call returns.
  if (kept == nullptr && deferred_ && !result_kept_) {
    primitive_.RecomputeDeferredResult(kept_input_, zero_bias_.data());
    result_kept_ = true;
  }
  kept_input_ = kept;
}

// Tells whether the tensor's NCHW array is needed. An NHWC source can arrive through nhwc_input_,
// and kept weights replace their array. The two roles are tested separately because one tensor
// could fill both.
template <typename Node, typename Primitive>
bool FloatConvImpl<Node, Primitive>::ReadsArray(const std::string& input_id) const {
  const bool as_input = input_id == this->n.input.id && !primitive_.ComputesNhwcSource();
  const bool as_weights = input_id == this->n.weights.id && !primitive_.KeepsWeights();
  return as_input || as_weights;
}

template <typename Node, typename Primitive>
void FloatConvImpl<Node, Primitive>::Expose() {
  // Later runs stop deferring and write output_buffer directly. A result already pending is
  // recomputed first if no copy exists, then written out; clearing deferred_ makes a second call
  // harmless to the output.
  exposed_ = true;
  if (deferred_ && !result_kept_) primitive_.RecomputeDeferredResult(kept_input_, zero_bias_.data());
  if (deferred_) primitive_.WriteDeferredResult();
  deferred_ = false;
}

// The member templates are defined in this source file, so other translation units can link only
// against the forms instantiated here.
template class FloatConvImpl<ir::Conv2d, dnnl::convolution_forward>;
template class FloatConvImpl<ir::TransConv2d, dnnl::deconvolution_forward>;

namespace {

// The checks before oneDNN sees the node, which its constructor then refuses
// only for what oneDNN cannot compute.
const ir::ReLU& CheckedReLU(const ir::ReLU& n, const compile::Relations& rel) {
  // Handing the node back lets these checks run inside the member initializer, ahead of the
  // primitive's constructor.
  CheckOperand(rel, n.input);
  Require(n.output.type == n.input.type && n.output.shape.shape == n.input.shape.shape,
          n.output.id, "ReLU must keep its input's type and dims");
  return n;
}

}  // namespace

ReLUImpl::ReLUImpl(const ir::ReLU& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers), primitive_(CheckedReLU(node, rel)) {}

// The array is fetched untyped because the checks only require input and output to share a type,
// not that it be Float32.
void ReLUImpl::Evaluate() { primitive_.Execute(GetChecked<void>(n.input, bufs), output_buffer); }

namespace {

const ir::MaxPool2d& CheckedMaxPool(const ir::MaxPool2d& n, const compile::Relations& rel) {
  CheckOperand(rel, n.input);
  CheckPoolingGeometry(n);
  return n;
}

}  // namespace

MaxPool2dFpImpl::MaxPool2dFpImpl(const ir::MaxPool2d& node, const compile::Relations& rel,
                                 BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers), primitive_(CheckedMaxPool(node, rel)) {}

void MaxPool2dFpImpl::Evaluate() {
  primitive_.Execute(GetChecked<float>(n.input, bufs), output_buffer);
}

AddOpImpl::AddOpImpl(const ir::AddOp& node, const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers),
      int_scalar_(node.rhs.shape.size == 1 && node.lhs.type == ir::DataType::Int32 &&
                  node.rhs.type == ir::DataType::Int32) {
  CheckOperand(rel, n.lhs);
  CheckOperand(rel, n.rhs);
  Require(n.lhs.type == n.rhs.type, n.output.id, "operands must share a type");
  // The scalar path needs only equal element counts, so lhs may have any rank, and primitive_
  // stays empty. An Int32 addition whose rhs has several elements takes the other branch, with its
  // rank-4 rules.
  if (int_scalar_) {
    Require(n.output.type == ir::DataType::Int32 && n.output.shape.size == n.lhs.shape.size,
            n.output.id, "the output must hold one Int32 per lhs element");
  } else {
    CheckBroadcastAdd(n.output.id, n.lhs, n.rhs.shape, n.output);
    primitive_.emplace(n);
  }
}

void AddOpImpl::Evaluate() {
  if (!int_scalar_) {
    return primitive_->Execute(GetChecked<void>(n.lhs, bufs), GetChecked<void>(n.rhs, bufs),
                               output_buffer);
  }
  const int32_t* lhs = GetChecked<int32_t>(n.lhs, bufs);
  // Read once before the threads start. Unsigned arithmetic is used because signed overflow is
  // undefined: 2147483647 + 1 wraps and is stored as -2147483648.
  const uint32_t s = static_cast<uint32_t>(GetChecked<int32_t>(n.rhs, bufs)[0]);
  auto* out = static_cast<int32_t*>(output_buffer);
  const int64_t count = n.lhs.shape.size;
  // Wraps in 32 bits, as the accelerator's adders do.
#pragma omp parallel for
  for (int64_t i = 0; i < count; ++i) {
    out[i] = static_cast<int32_t>(static_cast<uint32_t>(lhs[i]) + s);
  }
}

BiasAddImpl::BiasAddImpl(const ir::BiasAdd& node, const compile::Relations& rel,
                         BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, n.data);
  CheckOperand(rel, n.bias);
  const ir::DataType in_dtype = n.data.type, bias_dtype = n.bias.type, out_dtype = n.output.type;
  RUVO_CHECK_INPUT(in_dtype == bias_dtype && in_dtype == out_dtype,
                   "input, bias and output dtype should be the same");
  // Only this local copy is reshaped, for the check. A bias of {8} becomes {1, 8, 1, 1} and is
  // compared with the channels; left-padding alone would have lined it up with the width.
  ir::Shape bias = n.bias.shape;
  if (bias.shape.size() == 1) bias.shape = {1, bias.shape[0], 1, 1};
  CheckBroadcastAdd(n.output.id, n.data, bias, n.output);
  primitive_.emplace(n);
}

void BiasAddImpl::Evaluate() {
  primitive_->Execute(GetChecked<void>(n.data, bufs), GetChecked<void>(n.bias, bufs),
                      output_buffer);
}

AvgPooling2dImpl::AvgPooling2dImpl(const ir::AvgPooling2d& node, const compile::Relations& rel,
                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  CheckOperand(rel, n.input);
  RequireFloat4d(n.output.id, n.input);
  // Only the element count is checked, so an input of {2, 3, 4, 4} accepts an output of {2, 3} as
  // well as {2, 3, 1, 1}. The cast makes the product 64-bit.
  const auto& in = n.input.shape.shape;
  Require(n.output.type == ir::DataType::Float32 &&
              n.output.shape.size == static_cast<int64_t>(in[0]) * in[1],
          n.output.id, "the output must hold one float per batch item and channel");
}

void AvgPooling2dImpl::Evaluate() {
  const float* input = GetChecked<float>(n.input, bufs);
  const auto& in = n.input.shape.shape;
  // Each channel plane is contiguous in NCHW, so output i averages the window values from i *
  // window. For {2, 3, 4, 4} the window is 16, and output 4 starts at element 64, which is batch
  // 1, channel 1.
  const uint64_t window = static_cast<uint64_t>(in[2]) * static_cast<uint64_t>(in[3]);
  const float divisor = static_cast<float>(window);
  ForEachOutputElement(static_cast<float*>(output_buffer), static_cast<uint64_t>(in[0]) * in[1],
                       [&](uint64_t i) {
                         const float* plane = input + i * window;
                         // Values are added one by one in float, and a different order could round
                         // differently.
                         float sum = 0.0f;
                         for (uint64_t k = 0; k < window; ++k) sum += plane[k];
                         return sum / divisor;
                       });
}

namespace {

enum CoordinateMode : int32_t { kAlignCorners = 0, kHalfPixel = 1, kAsymmetric = 2 };

// Built on first use and then shared; the constructor uses the same table to accept a name and to
// translate it.
const std::map<std::string, int32_t>& CoordinateModes() {
  static const std::map<std::string, int32_t> modes{
      {"align_corners", kAlignCorners}, {"half_pixel", kHalfPixel}, {"asymmetric", kAsymmetric}};
  return modes;
}

// Whether a method is bilinear.
const std::map<std::string, bool>& UpsamplingMethods() {
  static const std::map<std::string, bool> methods{
      {"linear", true}, {"bilinear", true}, {"nearest_neighbor", false}};
  return methods;
}

// Source coordinates of the `out` positions of one axis of `in` positions.
std::vector<float> SourceCoordinates(int32_t in, int32_t out, int32_t mode) {
  // For 2 inputs and 4 outputs, align_corners gives 0, 1/3, 2/3, 1; half_pixel gives -0.25, 0.25,
  // 0.75, 1.25; asymmetric gives 0, 0.5, 1, 1.5. Coordinates can thus lie outside the input, and
  // the reader has to clamp them.
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  // Onto a single position (0 / 0) every output reads the first input.
  const float align = out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1) : 0.0f;
  std::vector<float> coords(static_cast<size_t>(out));
  for (int32_t o = 0; o < out; ++o) {
    const float fo = static_cast<float>(o);
    switch (mode) {
      case kAlignCorners: coords[o] = fo * align; break;
      case kHalfPixel:
        // The position is worked out in double and rounded to float once at the end, although
        // scale itself is already a float.
        coords[o] = static_cast<float>((o + 0.5) * static_cast<double>(scale) - 0.5);
        break;
      default: coords[o] = fo * scale; break;
    }
  }
  return coords;
}

// Repeats the border pixel for positions outside the axis. The extent must be at least 1, since 0
// would give index -1.
int32_t ClampIndex(int32_t v, int32_t extent) { return std::min(std::max(v, 0), extent - 1); }

}  // namespace

UpsamplingFpImpl::UpsamplingFpImpl(const ir::UpsamplingFp& node, const compile::Relations& rel,
                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers) {
  const auto& coord_trans_mode_map = CoordinateModes();
  const auto& upsampling_method_map = UpsamplingMethods();
  RUVO_CHECK_INPUT(
      coord_trans_mode_map.find(n.coordinate_transformation_mode) != coord_trans_mode_map.end(),
      "Unsupported coordinate transformation mode: " << n.coordinate_transformation_mode);
  RUVO_CHECK_INPUT(upsampling_method_map.find(n.method) != upsampling_method_map.end(),
                   "Unsupported upsampling method: " << n.method);
  mode_ = coord_trans_mode_map.at(n.coordinate_transformation_mode);
  bilinear_ = upsampling_method_map.at(n.method);
  CheckOperand(rel, n.input);
  RequireFloat4d(n.output.id, n.input);
  RequireFloat4d(n.output.id, n.output);
  const auto& in = n.input.shape.shape;
  const auto& out = n.output.shape.shape;
  Require(in[0] == out[0] && in[1] == out[1], n.output.id,
          "resizing keeps the batch and channels");
  // Any output element needs a source pixel to clamp to; an empty output reads none, so its input
  // may be empty too.
  Require(n.output.shape.size == 0 || (in[2] > 0 && in[3] > 0), n.output.id,
          "cannot resize an empty input");
  // The coordinates depend only on the dims and mode, so they are computed once per axis and
  // reused for every row, channel and run.
  columns_ = SourceCoordinates(in[3], out[3], mode_);
  rows_ = SourceCoordinates(in[2], out[2], mode_);
}

void UpsamplingFpImpl::Evaluate() {
  const float* input = GetChecked<float>(n.input, bufs);
  const auto& in = n.input.shape.shape;
  const int32_t channels = in[1], hi = in[2], wi = in[3];
  // The unsigned 64-bit nn widens the whole index computation. A negative r or q would become a
  // huge offset, so both must be clamped first.
  const auto value = [&](uint64_t nn, uint64_t c, int32_t r, int32_t q) {
    return input[((nn * channels + c) * hi + r) * wi + q];
  };
  // Going from 2 to 4 positions, align_corners rounds to 0, 0, 1, 1, while half_pixel floors to
  // -1, 0, 0, 1 and relies on ClampIndex to turn the -1 into 0.
  const auto nearest = [this](float x) {
    return static_cast<int32_t>(mode_ == kAlignCorners ? std::round(x) : std::floor(x));
  };
  ForEachOutputElement(
      static_cast<float*>(output_buffer), n.output.shape,
      [&](uint64_t nn, uint64_t c, uint64_t oy, uint64_t ox, uint64_t) {
        const float x = columns_[ox], y = rows_[oy];
        if (!bilinear_) return value(nn, c, ClampIndex(nearest(y), hi), ClampIndex(nearest(x), wi));
        const auto x0 = static_cast<int32_t>(std::floor(x));
        const auto y0 = static_cast<int32_t>(std::floor(y));
        // The fractions come from the unclamped indices. At x = -0.25, x0 is -1 and fx is 0.75,
        // but both columns clamp to 0, so the weight has no effect and the border value results.
        const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
        const int32_t qx0 = ClampIndex(x0, wi), qx1 = ClampIndex(x0 + 1, wi);
        const int32_t ry0 = ClampIndex(y0, hi), ry1 = ClampIndex(y0 + 1, hi);
        const float top = (value(nn, c, ry0, qx1) - value(nn, c, ry0, qx0)) * fx + value(nn, c, ry0, qx0);
        const float bottom =
            (value(nn, c, ry1, qx1) - value(nn, c, ry1, qx0)) * fx + value(nn, c, ry1, qx0);
        return (bottom - top) * fy + top;
      });
}

namespace {

// One output element of each float element-wise operator.
float Apply(const ir::LeakyReLUFp& n, float x) {
  // The product is formed in double and rounded once. NaN fails the comparison and is returned
  // unchanged.
  return x < 0.0f ? static_cast<float>(static_cast<double>(x) * n.slope) : x;
}
// For strongly negative x the exponential overflows to infinity and the quotient becomes -0, so no
// separate branch is needed.
float Apply(const ir::SiLUFp&, float x) { return x / (std::exp(-x) + 1.0f); }
float Apply(const ir::HSwishFp&, float x) {
  constexpr float kSixth = 1.0f / 6.0f;
  float r = x + 3.0f;
  // The negated test also catches NaN, setting r to 0; the product with x is still NaN. For x = 1,
  // r is 4 and the result is about 0.667.
  if (!(r > 0.0f)) r = 0.0f;
  if (r > 6.0f) r = 6.0f;
  return (x * r) * kSixth;
}

}  // namespace

template <typename Op>
FloatElementwiseImpl<Op>::FloatElementwiseImpl(const Op& node, const compile::Relations& rel,
                                               BufferMap& buffers)
    : InterpreterOpImpl_<Op>(node, rel, buffers) {
  // The base class depends on Op, so its n is not found by plain name here; this reference stands
  // in for it.
  const Op& n = node;
  RUVO_CHECK_INPUT(n.output.type == ir::DataType::Float32, "node " << n.output.id);
  CheckOperand(rel, n.input);
  Require(n.input.type == ir::DataType::Float32 && n.output.shape.size == n.input.shape.size,
          n.output.id, "the output must hold one float per input element");
}

template <typename Op>
void FloatElementwiseImpl<Op>::Evaluate() {
  const float* input = GetChecked<float>(this->n.input, this->bufs);
  auto* output = static_cast<float*>(this->output_buffer);
  const auto count = static_cast<uint64_t>(this->n.input.shape.size);
  // The choice must be made at compile time: HardTanh has no Apply overload, and only its branch
  // uses min_val and max_val.
  if constexpr (std::is_same_v<Op, ir::HardTanh>) {
    Clip<float>(output, input, count, this->n.min_val, this->n.max_val);
  } else {
    ForEachOutputElement(output, count, [&](uint64_t i) { return Apply(this->n, input[i]); });
  }
}

template class FloatElementwiseImpl<ir::LeakyReLUFp>;
template class FloatElementwiseImpl<ir::SiLUFp>;
template class FloatElementwiseImpl<ir::HSwishFp>;
template class FloatElementwiseImpl<ir::HardTanh>;

// Grows height and width in 64 bits so the sums cannot wrap before the range test. {1, 3, 224,
// 224} with padding 1 on every side becomes {1, 3, 226, 226} with size 153228. Fewer than four
// dims make at throw std::out_of_range.
ir::Shape GetPaddedShape(const ir::Shape& shape, const ir::Padding& padding) {
  const auto& d = shape.shape;
  const std::vector<int64_t> dims{d.at(0), d.at(1),
                                  static_cast<int64_t>(d.at(2)) + padding.top + padding.bottom,
                                  static_cast<int64_t>(d.at(3)) + padding.left + padding.right};
  int32_t size = 1;
  for (const int64_t v : dims) {
    // The range test comes first because the cast would otherwise change an oversized dim. The
    // builtin stores the running product in size and returns true when it overflows.
    if (v < INT32_MIN || v > INT32_MAX || __builtin_mul_overflow(size, static_cast<int32_t>(v), &size)) {
      throw std::invalid_argument("Padded shape does not fit 32 bits");
    }
  }
  return ir::Shape{{d[0], d[1], static_cast<int32_t>(dims[2]), static_cast<int32_t>(dims[3])},
                   shape.rank, size};
}

}  // namespace ruvo::execute::interpreter

/*
 * Evaluates the bound quantized convolutions, choosing between oneDNN and the interpreter's own
 * kernel. The constructors check the operands and note whether the weights are constant, which
 * decides what may be kept between runs: packed weights, the compensation bias and the weights
 * held by the primitive. The plain convolution chooses its path on each run, because the weight
 * zero point comes from a buffer. The transposed one chooses once, at construction. Both ask
 * probes that run a small convolution with a known sum through oneDNN and compare the result.
 */
#include "interpreter/quantized_conv_impl.h"

#include <algorithm>
#include <vector>

#include "interpreter/conv_geometry.h"
#include "interpreter/float_ops.h"
#include "interpreter/quantized_conv.h"
#include "interpreter/quantized_operands.h"
#include "interpreter/typed_kernels.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

// The element count is a 32-bit product, which is ample for the probes: 1 * 64 * 3 * 3 = 576.
ir::Tensor Tensor4(ir::DataType type, int32_t n, int32_t c, int32_t h, int32_t w) {
  return {type, {{n, c, h, w}, 4, n * c * h * w}, ""};
}

// One 3x3x64 window of the largest source value times weight 127.
template <typename T>
bool ProbeIsExact(ir::DataType type, T x) {
  ir::QuantizedConv2d node;
  node.groups = 1;
  node.outputChannels = 1;
  node.strides = {1, 1};
  node.dilations = {1, 1};
  node.input = Tensor4(type, 1, 64, 3, 3);
  node.weights = Tensor4(ir::DataType::Int8, 1, 64, 3, 3);
  node.output = Tensor4(ir::DataType::Int32, 1, 1, 1, 1);
  // One value for each tap of the window, 64 * 3 * 3 = 576, so that every product takes part in
  // the single output.
  const std::vector<T> input(576, x);
  const std::vector<int8_t> weights(576, 127);
  const int32_t bias = 0;
  int32_t sum = 0;
  dnnl_ops::ExecuteConv2DInt8(node, input.data(), weights.data(), &bias, &sum);
  // For x = 255 the exact sum is 576 * 127 * 255 = 18653760, well inside 32 bits. A single pair of
  // products is already 2 * 255 * 127 = 64770, beyond the 16-bit limit of 32767, so saturation
  // shows as a different sum.
  return sum == 576 * 127 * static_cast<int32_t>(x);
}

// The same window as a transposed convolution whose padding crops its output
// to the one position that every tap reaches.
bool ProbeTransIsExact() {
  ir::QuantizedTransConv2d node;
  node.groups = 1;
  node.outputChannels = 1;
  node.strides = {1, 1};
  node.dilations = {1, 1};
  // Uncropped, 3 inputs and 3 taps at stride 1 give 5 outputs per axis. Cropping 2 at each end
  // leaves the middle one, which 3 input and tap pairs reach on each axis, so 3 * 3 * 64 = 576
  // products meet there.
  node.padding = {2, 2, 2, 2};
  node.input = Tensor4(ir::DataType::Int8, 1, 64, 3, 3);
  node.weights = Tensor4(ir::DataType::Int8, 1, 64, 3, 3);
  node.output = Tensor4(ir::DataType::Int32, 1, 1, 1, 1);
  const std::vector<int8_t> input(576, 127);
  const std::vector<int8_t> weights(576, 127);
  int32_t sum = 0;
  dnnl_ops::ExecuteTransConv2DInt8(node, input.data(), weights.data(), &sum);
  return sum == 576 * 127 * 127;
}

// The transposed convolution's refusals, in the order its callers see them,
// before the kernel checks the geometry.
void CheckTransConvOperands(const ir::QuantizedTransConv2d& node, const compile::Relations& rel) {
  // Comes first, so that a shape mismatch between producer and reader is reported ahead of
  // geometry and type errors.
  CheckOperands(rel, {&node.input, &node.weights, &node.input_zero_point});
  CheckConvGeometry(node);
  RUVO_CHECK_INPUT(node.input.type == ir::DataType::Int8,
                   "Quantized Transposed Conv input must be i8");
  RUVO_CHECK_INPUT(node.weights.type == ir::DataType::Int8 && node.output.type == ir::DataType::Int32,
                   "quantized transposed convolution " << node.output.id
                                                       << " needs Int8 weights and an Int32 output");
}

// Whether some tap of some input position reaches every output position of
// one axis.
bool AxisFullyReached(int64_t inputs, int64_t outputs, int64_t kernel, int64_t stride,
                      int64_t dilation, int64_t pad) {
  std::vector<bool> reached(static_cast<size_t>(outputs), false);
  for (int64_t i = 0; i < inputs; ++i) {
    for (int64_t k = 0; k < kernel; ++k) {
      // Input i spreads its taps from i * stride on, and the padding crops the front. With 2
      // inputs, stride 2, no padding and 3 outputs, a kernel of 1 reaches only outputs 0 and 2,
      // while a kernel of 2 reaches all three.
      const int64_t o = i * stride + k * dilation - pad;
      if (o >= 0 && o < outputs) reached[static_cast<size_t>(o)] = true;
    }
  }
  return std::all_of(reached.begin(), reached.end(), [](bool r) { return r; });
}

// oneDNN's deconvolution leaves the outputs that no tap reaches unwritten;
// those take the own kernel, which writes the empty sum 0 there.
bool EveryOutputReached(const ir::QuantizedTransConv2d& n) {
  const auto& in = n.input.shape.shape;
  const auto& w = n.weights.shape.shape;
  const auto& out = n.output.shape.shape;
  // The axes can be tested apart because an output position is reached exactly when both its row
  // and its column are.
  return AxisFullyReached(in[2], out[2], w[2], n.strides.h, n.dilations.h, n.padding.top) &&
         AxisFullyReached(in[3], out[3], w[3], n.strides.w, n.dilations.w, n.padding.left);
}

// Weights without a producer in the relations count as changing, so they are packed again on each
// run of the own kernel.
bool WeightsAreConstant(const compile::Relations& rel, const ir::Tensor& weights) {
  const ir::InternalOperator* producer = rel.ops.find(weights.id);
  return producer != nullptr && producer->is<ir::Int8VecConstant>();
}

}  // namespace

// Both probes run on the first call, whichever type it asks about. Static initialisation makes
// concurrent first callers wait for the result.
bool OneDnnInt8ConvIsExact(ir::DataType source_type) {
  static const bool u8_exact = ProbeIsExact<uint8_t>(ir::DataType::UInt8, 255);
  static const bool s8_exact = ProbeIsExact<int8_t>(ir::DataType::Int8, 127);
  return source_type == ir::DataType::Int8 ? s8_exact : u8_exact;
}

bool OneDnnInt8TransConvIsExact() {
  static const bool exact = ProbeTransIsExact();
  return exact;
}

// The comma expression runs CheckOperands before the kernel's constructor sees the node, so
// operand mismatches are refused before the geometry is examined.
QuantizedConv2dImpl::QuantizedConv2dImpl(const ir::QuantizedConv2d& node,
                                         const compile::Relations& rel, BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers),
      kernel_((CheckOperands(rel, {&node.input, &node.weights, &node.input_zero_point,
                                   &node.weight_zero_point}),
               node)),
      constant_weights_(WeightsAreConstant(rel, node.weights)) {
  // Evaluation reads the first element of both zero points as int32_t, so type and size are
  // settled here.
  for (const ir::Tensor* zp : {&node.input_zero_point, &node.weight_zero_point}) {
    CheckType(*zp, ir::DataType::Int32);
    RUVO_CHECK_INPUT_OP(zp->shape.size, >=, 1, "tensor " << zp->id << " holds no value");
  }
}

// The kernel's constructor has already refused input types other than Int8 and UInt8, so the else
// branch means UInt8.
void QuantizedConv2dImpl::Evaluate() {
  if (n.input.type == ir::DataType::Int8) {
    EvaluateImpl<int8_t>();
  } else {
    EvaluateImpl<uint8_t>();
  }
}

template <typename T>
void QuantizedConv2dImpl::EvaluateImpl() {
  const T* input = GetChecked<T>(n.input, bufs);
  const int8_t* weights = GetChecked<int8_t>(n.weights, bufs);
  auto* output = GetChecked<int32_t>(n.output, bufs);
  const int32_t izp = First<int32_t>(n.input_zero_point, bufs);
  const int32_t wzp = First<int32_t>(n.weight_zero_point, bufs);
  if (!QuantizedConvFitsOneDnn(n, wzp) || !OneDnnInt8ConvIsExact(n.input.type)) {
    // Constant weights are packed again only if the kernel does not hold them for this zero point;
    // other weights may have new values on each run. Run refuses to start before SetWeights has
    // been called.
    if (!constant_weights_ || !kernel_.HasWeights(wzp)) kernel_.SetWeights(weights, wzp);
    kernel_.Run(output, input, izp);
    return;
  }
  const auto& ws = n.weights.shape.shape;
  // Constant weights give the same compensation for the same zero point.
  if (!constant_weights_ || !compensated_zero_point_ || *compensated_zero_point_ != izp) {
    // The bias depends on weights and zero point alone, so changing weights need it computed anew
    // on each run. The product starts in 64 bits to keep the count per channel from wrapping.
    compensation_ = ZeroPointCompensation(weights, ws[0], int64_t{ws[1]} * ws[2] * ws[3], izp);
    compensated_zero_point_ = izp;
  }
  const std::vector<int32_t>& bias = compensation_;
  const ir::Padding& p = n.padding;
  if (p.top != 0 || p.bottom != 0 || p.left != 0 || p.right != 0) {
    // The padding holds the input zero point, which the bias then removes.
    // The array is kept from run to run: a fresh one of this size would be
    // mapped and faulted in again every time.
    const ir::Shape padded_shape = GetPaddedShape(n.input.shape, p);
    // The inner cast gives the value as T, the outer one its byte: a zero point of -3 is stored as
    // 253 and reads back as -3 through the int8_t pointer.
    padded_.assign(static_cast<size_t>(padded_shape.size), static_cast<uint8_t>(static_cast<T>(izp)));
    T* padded = reinterpret_cast<T*>(padded_.data());
    PadBuf(input, padded, n.input.shape.shape, p);
    input = padded;
  }
  // Built once and reused, which holds because the node's shapes and source type stay the same
  // from run to run; weights and bias are handed over at execution.
  if (!primitive_) {
    const dnnl::memory::data_type src =
        n.input.type == ir::DataType::Int8 ? dnnl::memory::data_type::s8
                                           : dnnl::memory::data_type::u8;
    primitive_.emplace(n, dnnl_ops::ConvTypes{src, dnnl::memory::data_type::s8,
                                              dnnl::memory::data_type::s32,
                                              dnnl::memory::data_type::s32});
  }
  // Only constant weights may be kept: with changing ones, later runs would go on using the first
  // run's values.
  if (constant_weights_ && !primitive_->KeepsWeights()) primitive_->KeepWeights(weights);
  // The bias is passed even when the zero point is 0, as a vector of zeros, since the primitive is
  // built with an s32 bias.
  primitive_->Execute(input, weights, output, bias.data());
}

QuantizedTransConv2dImpl::QuantizedTransConv2dImpl(const ir::QuantizedTransConv2d& node,
                                                   const compile::Relations& rel,
                                                   BufferMap& buffers)
    : InterpreterOpImpl_(node, rel, buffers),
      kernel_((CheckTransConvOperands(node, rel), node)),
      constant_weights_(WeightsAreConstant(rel, node.weights)),
      onednn_(OneDnnInt8TransConvIsExact() && EveryOutputReached(node)) {
  // oneDNN's int8 deconvolution has no input zero point: only a constant 0
  // gives the sums this node stands for.
  const int32_t zp = ConstantValues<int32_t>(rel, node.input_zero_point)[0];
  // Checked on the graph's constant, so a nonzero zero point is refused when the node is bound,
  // before anything runs.
  RUVO_CHECK_INPUT_OP(zp, ==, 0, "Quantized Transposed Convolution input_zero_point must be 0");
}

void QuantizedTransConv2dImpl::Evaluate() {
  RUVO_CHECK(n.input.type == ir::DataType::Int8) << "Quantized Transposed Conv input must be i8";
  const int32_t zp = First<int32_t>(n.input_zero_point, bufs);
  // Tests the value in the buffer this time, which is the one the evaluation uses.
  RUVO_CHECK_EQ(zp, 0) << "Quantized Transposed Convolution input_zero_point must be 0";
  const int8_t* input = GetChecked<int8_t>(n.input, bufs);
  const int8_t* weights = GetChecked<int8_t>(n.weights, bufs);
  auto* output = GetChecked<int32_t>(n.output, bufs);
  // Settled in the constructor, since neither the host's arithmetic nor the set of reached outputs
  // changes between runs.
  if (onednn_) {
    dnnl_ops::ExecuteTransConv2DInt8(n, input, weights, output);
    return;
  }
  // The transposed convolution reads no weight zero point.
  if (!constant_weights_ || !kernel_.HasWeights(0)) kernel_.SetWeights(weights, 0);
  // zp is 0 by now, so the kernel subtracts nothing from the input.
  kernel_.Run(output, input, zp);
}

}  // namespace ruvo::execute::interpreter

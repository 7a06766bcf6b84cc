/*
 * Guards the set-up of the act layers and picks the kernel for their element loops. The type,
 * scale, channel and shape checks come before those loops, which index biases, scales and residual
 * bytes without further tests. Checked scales then become requantisers and, where possible, the
 * flat steps of the vectorised loop. The kernel choice is the one piece of state kept between
 * calls.
 */
#include "interpreter/act_layer_common.h"

#include <cmath>

#include "arithmetic/integer_arith.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {

namespace {

bool IsByteType(ir::DataType type) {
  return type == ir::DataType::UInt8 || type == ir::DataType::Int8;
}

}  // namespace

std::vector<ActKernel> AvailableActKernels() {
  std::vector<ActKernel> kernels = {ActKernel::kReference, ActKernel::kPlain};
#if defined(__x86_64__)
  // StoreRangeAvx512 is compiled for these four extensions together, so a processor lacking one of
  // them must not be offered the kernel.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    kernels.push_back(ActKernel::kAvx512);
  }
#endif
  return kernels;
}

ActKernel FastestActKernel() {
  // Taking the last entry relies on the list running from slowest to fastest; the static asks the
  // processor once.
  static const ActKernel fastest = AvailableActKernels().back();
  return fastest;
}

void CheckActTypes(const ir::ActRegular& n) {
  const ir::DataType in_dtype = n.input.type, bias_dtype = n.bias.type, out_dtype = n.output.type;
  RUVO_CHECK_INPUT(in_dtype == ir::DataType::Int32, "act layer " << n.output.id);
  RUVO_CHECK_INPUT(bias_dtype == ir::DataType::Int32, "act layer " << n.output.id);
  RUVO_CHECK_INPUT(IsByteType(out_dtype), "act layer " << n.output.id);
}

void CheckActTypes(const ir::ActResidual& n) {
  const ir::DataType in0_dtype = n.input0.type, in1_dtype = n.input1.type;
  const ir::DataType bias_dtype = n.bias0.type, out_dtype = n.output.type;
  RUVO_CHECK_INPUT(in0_dtype == ir::DataType::Int32, "act layer " << n.output.id);
  RUVO_CHECK_INPUT(IsByteType(in1_dtype), "act layer " << n.output.id);
  RUVO_CHECK_INPUT(bias_dtype == ir::DataType::Int32, "act layer " << n.output.id);
  RUVO_CHECK_INPUT(IsByteType(out_dtype), "act layer " << n.output.id);
}

void CheckScale(double scale, const char* what) {
  RUVO_CHECK_INPUT(std::isfinite(scale) && scale > 0.0,
                   what << " must be finite and positive, got " << scale);
}

void CheckChannelScales(const std::vector<double>& scales, int64_t channels, const char* what) {
  // With 16 channels, 1, 16 or 20 scales pass and 8 are refused.
  RUVO_CHECK_INPUT(scales.size() == 1 || static_cast<int64_t>(scales.size()) >= channels,
                   what << " needs one value or one per channel (" << channels << "), got "
                        << scales.size());
  for (double s : scales) CheckScale(s, what);
}

int64_t ActChannels(const ir::Shape& shape, const ir::Tensor& bias) {
  CheckRank4(shape);
  // Biases are indexed by channel, so one value cannot serve several channels as a single scale
  // can.
  RUVO_CHECK_INPUT_OP(bias.shape.size, >=, shape.shape[1], "act layers need one bias per channel");
  return shape.shape[1];
}

std::vector<quantized_ops::HwRequantizer> PerChannelRequantizers(
    double output_scale, const std::vector<double>& scales, int output_bits) {
  std::vector<quantized_ops::HwRequantizer> rqs;
  rqs.reserve(scales.size());
  for (double s : scales) rqs.emplace_back(output_scale, s, kActDepth, output_bits);
  return rqs;
}

std::optional<std::vector<quantized_ops::RequantStep>> StepsOf(
    const std::vector<quantized_ops::HwRequantizer>& requantizers) {
  std::vector<quantized_ops::RequantStep> steps;
  steps.reserve(requantizers.size());
  for (const auto& rq : requantizers) {
    const auto step = rq.Step();
    // One missing step discards the list: a layer vectorises for all its channels or for none.
    if (!step) return std::nullopt;
    steps.push_back(*step);
  }
  return steps;
}

// The element loops read both inputs at the same index, so nothing is broadcast.
void CheckResidualShapes(const ir::ActResidual& n) {
  RUVO_CHECK_INPUT(n.input0.shape.rank == n.input1.shape.rank, "act layer " << n.output.id);
  RUVO_CHECK_INPUT(n.input0.shape.shape == n.input1.shape.shape, "act layer " << n.output.id);
}

}  // namespace ruvo::execute::interpreter

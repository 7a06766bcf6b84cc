#pragma once
// The act unit's layers, ActRegular (bias, requantisation, activation) and
// ActResidual (the same plus a residual operand), in the general act unit's
// arithmetic: 9-bit intermediates, one requantisation before the activation
// and one after. The olvet1 forms are in act_layers_olvet1.h.

#include <cstdint>
#include <vector>

#include "ir/operators.h"

namespace ruvo::execute::interpreter {

// How an act layer computes: kReference applies the requantisers value by
// value; kPlain and kAvx512 apply the same arithmetic in a vectorisable form
// (RequantStep), compiled for the base instruction set or for AVX-512. Every
// kernel gives the same bytes; a requantiser without a step makes the others
// fall back to kReference.
enum class ActKernel { kReference, kPlain, kAvx512 };

// Those this CPU can run, kReference first and the fastest last.
std::vector<ActKernel> AvailableActKernels();
ActKernel FastestActKernel();

// What an ActRegular reads besides its record: its buffers and the values of
// its quantisation tensors (per-channel input scales, first elements else).
struct ActRegularOperands {
  const int32_t* input = nullptr;
  const int32_t* bias = nullptr;
  std::vector<double> input_scales;
  int32_t input_zero_point = 0;
  double output_scale = 1.0;
  int32_t output_zero_point = 0;
};

// ActResidual's operands; input1 holds bytes read as signed when the output
// is Int8 and as unsigned otherwise.
struct ActResidualOperands {
  const int32_t* input0 = nullptr;
  const void* input1 = nullptr;
  const int32_t* bias0 = nullptr;
  std::vector<double> input0_scales;
  int32_t input0_zero_point = 0;
  double input1_scale = 1.0;
  int32_t input1_zero_point = 0;
  double output_scale = 1.0;
  int32_t output_zero_point = 0;
};

// Throws std::invalid_argument, before writing, on operand types other than
// Int32 input and bias and UInt8 or Int8 output, a shape of rank other than
// 4, fewer biases than channels, a non-zero input zero point, a narrower clip
// whose minimum is not the output zero point, scales that are not finite and
// positive, fewer input scales than channels (one scale serves all), or a
// scale ratio beyond the fixed point's exponent range.
void EvaluateActRegular(void* output, const ir::ActRegular& node, const ActRegularOperands& ops);
// The same with the named kernel (AvailableActKernels); every kernel gives the same bytes.
void EvaluateActRegularWith(void* output, const ir::ActRegular& node,
                            const ActRegularOperands& ops, ActKernel kernel);
// Those refusals without computing; the operands' pointers are not read.
void CheckActRegular(const ir::ActRegular& node, const ActRegularOperands& ops);

// Refuses as EvaluateActRegular does (without the zero-point conditions; the
// residual operand is UInt8 or Int8), and inputs of different shapes.
void EvaluateActResidual(void* output, const ir::ActResidual& node,
                         const ActResidualOperands& ops);
void EvaluateActResidualWith(void* output, const ir::ActResidual& node,
                             const ActResidualOperands& ops, ActKernel kernel);
void CheckActResidual(const ir::ActResidual& node, const ActResidualOperands& ops);

}  // namespace ruvo::execute::interpreter

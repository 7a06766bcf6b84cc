#pragma once
// The constants the act unit reads for an ActRegular or ActResidual layer:
// per group of `channels` output channels the bias, the activation bounds or
// hard-swish constants, each requantisation stage's multipliers and
// exponents and the leaky multiplier, in planes of one byte per lane; with
// the zero points, section sizes and flags the act instruction carries. The
// olvet1 forms derive every section from the lane's own input scale.

#include <cstdint>
#include <variant>
#include <vector>

#include "ir/operators.h"
#include "ir/relations.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

struct ActRegImpl {
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req_size = 0;
  int32_t leaky_size = 0;
  bool bias_enable = true;
  bool act_enable = false;
  bool req0_enable = true;
  bool req1_enable = true;
  bool leaky_enable = false;
};

struct ActRegOlvet1Impl {
  int32_t input_zp = 0;
  int32_t output_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req_size = 0;
  int32_t leaky_size = 0;
  bool bias_enable = true;
  bool act_enable = false;
  bool req_enable = true;
  bool leaky_enable = false;
};

struct ActResImpl {
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  int32_t input2_zp = 0;
  int32_t output2_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req0_size = 0;
  int32_t req1_size = 0;
  int32_t leaky_size = 0;
  bool act_enable = false;
  bool leaky_enable = false;
};

struct ActResOlvet1Impl {
  int32_t input0_zp = 0;
  int32_t output0_zp = 0;
  int32_t input1_zp = 0;
  int32_t output1_zp = 0;
  int32_t group_size = 0;
  int32_t bias_size = 0;
  int32_t act_size = 0;
  int32_t req0_size = 0;
  int32_t req1_size = 0;
  int32_t leaky_size = 0;
  bool act_enable = false;
  bool leaky_enable = false;
};

struct ActRegParameters {
  int32_t offset = 0;  // in the packed parameter buffer; set by the offsets pass
  std::vector<uint8_t> data;
  int32_t activation_type = 0;
  std::variant<ActRegImpl, ActRegOlvet1Impl> impl;
};

struct ActResParameters {
  int32_t offset = 0;
  std::vector<uint8_t> data;
  int32_t activation_type = 0;
  std::variant<ActResImpl, ActResOlvet1Impl> impl;
};

// Bytes of one channel group: rows * channels * w_width / 8, with 14, 19, 9
// and 14 base rows, 8 more with the activation section and 5 with the leaky
// one. Throws std::invalid_argument when that leaves the int32 range.
int32_t ActRegularParamsByteSize(const vyn::Arch& arch, bool act_enable, bool leaky_enable);
int32_t ActResidualParamsByteSize(const vyn::Arch& arch, bool act_enable, bool leaky_enable);
int32_t ActRegularParamsByteSizeOlvet1(const vyn::Arch& arch, bool act_enable, bool leaky_enable);
int32_t ActResidualParamsByteSizeOlvet1(const vyn::Arch& arch, bool act_enable, bool leaky_enable);

// The records. Each throws std::out_of_range "map::at" for an operand without
// a producer and for an input of rank below 2; std::invalid_argument, naming
// the tensor, for an Arch RequireParameterArch refuses, a producer of another
// kind, an empty scale or zero point, a bias with fewer values than the input
// has channels or that is not whole channel groups, a per-channel scale
// shorter than the bias, a divisor scale that is not finite and positive, and
// a requantisation ratio outside the fixed-point range.
ActRegParameters ComputeActRegularParameters(const ir::ActRegular& n, const Relations& rel,
                                             const vyn::Arch& arch);
ActResParameters ComputeActResidualParameters(const ir::ActResidual& n, const Relations& rel,
                                              const vyn::Arch& arch);
ActRegParameters ComputeActRegularOlvet1Parameters(const ir::ActRegular& n, const Relations& rel,
                                                   const vyn::Arch& arch);
ActResParameters ComputeActResidualOlvet1Parameters(const ir::ActResidual& n,
                                                    const Relations& rel, const vyn::Arch& arch);

}  // namespace ruvo::compile

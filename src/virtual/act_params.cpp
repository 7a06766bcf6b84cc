/*
 * Packs the bias, activation constants and requantisation factors of activation layers into byte
 * records, one fixed-size group per Arch channels. Each Compute function reads its constants,
 * checks their counts, fills the section sizes and flags, allocates zeroed room and writes the
 * sections through Planes. The plain forms bring values to a common scale before the activation,
 * while the Olvet1 forms keep the first input's own scale per channel. The row counts in the size
 * functions must match the sections written, because Planes does not check its position.
 */
#include "virtual/act_params.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "interpreter/act_layer_common.h"
#include "interpreter/fixed_point.h"
#include "virtual/constant_values.h"
#include "virtual/layer_param_checks.h"

namespace ruvo::compile {
namespace {

using execute::interpreter::HardSwishConstant;
using execute::interpreter::IsFullRange;
using execute::interpreter::kActDepth;
using execute::interpreter::kGeneralActTypes;
using execute::interpreter::kOlvet1ActTypes;
using execute::quantized_ops::GetFixedPointMultiplierShift;
using execute::quantized_ops::HwRequantizeVal;

// Nine signed bits span -256 to 255, the same range as the two limits below. ClipBound saturates
// by the bit count and PlainHardSwish by the limits, so they must change together.
constexpr int kPlainActBits = 9;
constexpr int kOlvet1ActBits = 32;
constexpr int64_t kPlainActMin = -256;
constexpr int64_t kPlainActMax = 255;
// The act types the leaky section turns the unit to.
constexpr int32_t kPlainLeakyType = 8;
constexpr int32_t kOlvet1LeakyType = 2;
// The hard-swish factor of ActResidual, which has no field for it.
constexpr double kOneSixth = 1.0 / 6.0;

// Counts rows, where a row holds w_width bits for each channel. With 16 channels and a w_width of
// 8 a row is 16 bytes: 14 base rows take 224 bytes, the act section brings them to 352 and the
// leaky one to 432. The product is formed in 64 bits before RecordBytes gives the 32-bit size.
int32_t GroupBytes(const vyn::Arch& arch, int base_rows, bool act_enable, bool leaky_enable) {
  const int64_t rows = base_rows + (act_enable ? 8 : 0) + (leaky_enable ? 5 : 0);
  return RecordBytes(rows * arch.channels * arch.w_width / 8, "an act channel group");
}

// Section sizes in bytes: 4, 8 and 5 rows.
struct SectionSizes {
  int32_t bias;
  int32_t act;
  int32_t req;
  int32_t leaky;
};
// row8 is the byte size of eight rows, from which the other sections are fractions. With 16
// channels and a w_width of 8 it is 128, giving 64 for the bias, 128 for act and 80 for a
// requantisation stage. The req size covers one stage, even where a group holds several. A
// disabled section has size 0.
SectionSizes Sizes(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  const int64_t row8 = int64_t{arch.channels} * arch.w_width;
  const auto req = static_cast<int32_t>(row8 * 5 / 8);
  return {static_cast<int32_t>(row8 / 2), act_enable ? static_cast<int32_t>(row8) : 0, req,
          leaky_enable ? req : 0};
}

// Passes a scale on only when it can stand below a division line, so that zero, negative, infinite
// and NaN scales end in an error naming their tensor instead of in a meaningless ratio.
double Divisor(float scale, const ir::Tensor& t) {
  if (!(std::isfinite(scale) && scale > 0.0f)) {
    throw std::invalid_argument("Scale tensor '" + t.id + "' must be finite and positive, got " +
                                std::to_string(scale));
  }
  return scale;
}

// Whether the fixed-point form of the ratio has an exponent of at most
// max_exponent and at least -128: GetFixedPointMultiplierShift ends the
// process beyond int8, and a requantisation shifts left by the exponent.
bool FixedPointFits(double ratio, int max_exponent) {
  if (!std::isfinite(ratio)) return false;
  const double a = std::fabs(ratio);
  // A significand that rounds up to the next power of two raises the exponent.
  const double limit = std::ldexp(1.0, max_exponent) - std::ldexp(1.0, max_exponent - kActDepth);
  // Significands lie in [0.5, 1), so 2^-129, which is 0.5 * 2^-128, is the smallest magnitude with
  // exponent -128. For a max_exponent of 63, 2^63 is already too large, being 0.5 * 2^64. Zero has
  // no such form and is let through on its own.
  return a == 0.0 || (a >= std::ldexp(1.0, -129) && a < limit);
}

// Has to run before a ratio is converted, so that a bad one becomes an exception naming the layer.
void RequireRatio(double ratio, int max_exponent, const std::string& layer) {
  if (!FixedPointFits(ratio, max_exponent)) {
    throw std::invalid_argument("Requantisation ratio " + std::to_string(ratio) + " of '" + layer +
                                "' leaves the fixed-point range");
  }
}

// The clip bound moved from the output scale into `into_scale` and zero
// point z_out, saturated to `bits`.
int64_t ClipBound(int32_t clip_max, int32_t output_zp, int32_t z_out, double into_scale,
                  double output_scale, int bits, const std::string& layer) {
  // The limit is 63 here and 127 in Stage, because this ratio is applied at once, with its shift,
  // while Stage only stores the exponent in a signed byte.
  RequireRatio(output_scale / into_scale, 63, layer);
  return HwRequantizeVal(clip_max, output_zp, z_out, into_scale, output_scale, kActDepth, 0, bits);
}

int64_t PlainHardSwish(float k, double scale) {
  // The zero point is 0, as in the plain forms' ClipBound calls, so both kinds of activation
  // constant are measured from the same origin.
  return std::clamp<int64_t>(HardSwishConstant(k, scale, 0), kPlainActMin, kPlainActMax);
}

// Writes the sections of one channel group after another, in planes of one
// byte per lane.
class Planes {
 public:
  Planes(std::vector<uint8_t>& data, int32_t channels, std::string layer)
      : data_(data), ch_(channels), layer_(std::move(layer)) {}

  // Selects only which lanes the callbacks read. The write position moves on by itself, so groups
  // have to be started in rising order and filled completely.
  void StartGroup(int64_t group) { group_ = group; }
  // Index into the per-channel constants: lane 3 of group 2 with 16 channels is 35. Groups has
  // made sure that bias and scales reach that far.
  int64_t Lane(int32_t c) const { return group_ * ch_ + c; }

  // value(c) of every lane as four planes, byte 0 first.
  template <typename F>
  void Words(F&& value) {
    for (int32_t c = 0; c < ch_; ++c) {
      // The unsigned form makes the shifts below plain byte extraction, with negative values in
      // two's complement: -2 is stored as FE, FF, FF, FF. The bytes of one value lie ch_ apart, so
      // with 16 channels lane 3 fills offsets 3, 19, 35 and 51 of the section.
      const auto v = static_cast<uint32_t>(static_cast<int32_t>(value(c)));
      for (int b = 0; b < 4; ++b) data_[pos_ + b * ch_ + c] = static_cast<uint8_t>(v >> (8 * b));
    }
    pos_ += 4 * static_cast<size_t>(ch_);
  }

  // The multipliers of ratio(c), then a plane of their exponents.
  template <typename F>
  void Stage(F&& ratio) {
    for (int32_t c = 0; c < ch_; ++c) {
      const double r = ratio(c);
      // An exponent of at most 127 fits the single signed byte it gets below.
      RequireRatio(r, 127, layer_);
      const auto [multiplier, exponent] = GetFixedPointMultiplierShift(r, kActDepth);
      const auto v = static_cast<uint32_t>(multiplier);
      for (int b = 0; b < 4; ++b) data_[pos_ + b * ch_ + c] = static_cast<uint8_t>(v >> (8 * b));
      // The exponents form the fifth plane, after the four of the multipliers: with 16 channels,
      // lane 3 has its exponent at offset 67 of the stage. A negative exponent is kept in two's
      // complement, so -1 becomes FF.
      data_[pos_ + 4 * static_cast<size_t>(ch_) + c] = static_cast<uint8_t>(exponent);
    }
    pos_ += 5 * static_cast<size_t>(ch_);
  }

 private:
  // Refers to the caller's record, which must outlive this writer.
  std::vector<uint8_t>& data_;
  int32_t ch_;
  std::string layer_;
  int64_t group_ = 0;
  // Runs on across sections and groups, so the order of the Words and Stage calls is the layout of
  // the record.
  size_t pos_ = 0;
};

// The operands every form reads; the per-channel scale is the first input's.
struct Operands {
  // Both vectors are referenced, not copied, so the constants behind them must stay alive and
  // unchanged while a record is built.
  const std::vector<int32_t>& bias;
  const std::vector<float>& lane_scales;
  float output_scale;
  int32_t output_zp;
};

Operands ReadOperands(const Relations& rel, const ir::Tensor& bias, const ir::Tensor& lane_scales,
                      const ir::Tensor& output_scale, const ir::Tensor& output_zp) {
  return {ConstantValues<ir::Int32VecConstant>(rel, bias),
          ConstantValues<ir::FloatVecConstant>(rel, lane_scales),
          FirstConstantValue<ir::FloatVecConstant>(rel, output_scale),
          FirstConstantValue<ir::Int32VecConstant>(rel, output_zp)};
}

// The group count, after refusing a bias with fewer values than the input
// has channels or that is not whole groups, and a per-channel scale with
// fewer values than the bias.
int64_t Groups(const Operands& ops, const vyn::Arch& arch, const ir::Tensor& input,
               const ir::Tensor& bias, const ir::Tensor& lane_scales) {
  RequireParameterArch(arch);
  const int32_t channels = input.shape.shape.at(1);
  if (static_cast<int64_t>(ops.bias.size()) < channels) {
    throw std::invalid_argument("Bias tensor '" + bias.id + "' holds " + std::to_string(ops.bias.size()) +
                                " values, fewer than the " + std::to_string(channels) + " channels of '" +
                                input.id + "'");
  }
  // The bias may be longer than the input's channel count, and that is how a last group gets
  // filled: 20 channels on an Arch of 16 need 32 values and make 2 groups, while exactly 20 values
  // are refused.
  if (ops.bias.size() % arch.channels != 0) {
    throw std::invalid_argument("Bias tensor '" + bias.id + "' holds " + std::to_string(ops.bias.size()) +
                                " values, not whole groups of Arch channels");
  }
  // Every lane of every group reads a scale, the filling lanes included, so the bias length counts
  // here and not the input's channels.
  if (ops.lane_scales.size() < ops.bias.size()) {
    throw std::invalid_argument("Scale tensor '" + lane_scales.id + "' holds " +
                                std::to_string(ops.lane_scales.size()) + " values, fewer than the " +
                                std::to_string(ops.bias.size()) + " channels of the bias");
  }
  return static_cast<int64_t>(ops.bias.size()) / arch.channels;
}

// Zero-filled room for every group, and the writer over it.
template <typename Record>
Planes Allocate(Record& record, int32_t group_size, int64_t groups, const vyn::Arch& arch,
                const std::string& layer) {
  // The product is 64-bit because groups is. The room must cover all sections of all groups, as
  // the writer indexes the vector without a bounds check.
  record.data.assign(RecordBytes(group_size * groups, layer), 0);
  return Planes(record.data, arch.channels, layer);
}

}  // namespace

// 14 rows are 4 of bias and two stages of 5, matching the two unconditional Stage calls of
// ComputeActRegularParameters.
int32_t ActRegularParamsByteSize(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 14, act_enable, leaky_enable);
}
// 19 rows are 4 of bias and three stages of 5, the third being for the second input.
int32_t ActResidualParamsByteSize(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 19, act_enable, leaky_enable);
}
// 9 rows are 4 of bias and a single stage, since this form has no requantisation ahead of the
// activation.
int32_t ActRegularParamsByteSizeOlvet1(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 9, act_enable, leaky_enable);
}
// 14 rows are 4 of bias and one stage for each of the two inputs.
int32_t ActResidualParamsByteSizeOlvet1(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 14, act_enable, leaky_enable);
}

ActRegParameters ComputeActRegularParameters(const ir::ActRegular& n, const Relations& rel,
                                             const vyn::Arch& arch) {
  const std::string& layer = n.output.id;
  const Operands ops = ReadOperands(rel, n.bias, n.input_scale, n.output_scale, n.output_zero_point);
  const int32_t izp0 = FirstConstantValue<ir::Int32VecConstant>(rel, n.input_zero_point);
  const int64_t groups = Groups(ops, arch, n.input, n.bias, n.input_scale);
  const double osc0 = Divisor(ops.output_scale, n.output_scale);
  const bool hard_swish = n.act_type == kGeneralActTypes.hard_swish;
  // Without hard swish, a clip over the full range of the output type changes nothing, so the 8
  // act rows are left out.
  const bool act_enable = !IsFullRange(n.output.type, n.clip_min, n.clip_max) || hard_swish;
  const bool leaky_enable = n.negative_slope > 0.0;

  ActRegImpl impl;
  impl.output0_zp = ops.output_zp;
  impl.input1_zp = izp0;
  impl.group_size = ActRegularParamsByteSize(arch, act_enable, leaky_enable);
  const SectionSizes sizes = Sizes(arch, act_enable, leaky_enable);
  impl.bias_size = sizes.bias;
  impl.act_size = sizes.act;
  impl.req_size = sizes.req;
  impl.leaky_size = sizes.leaky;
  impl.act_enable = act_enable;
  impl.leaky_enable = leaky_enable;

  ActRegParameters record;
  int64_t a = 0, b = 0;
  if (act_enable) {
    const bool clip = n.act_type == kGeneralActTypes.clip;
    // Source and target scale are equal, so this only takes off the output zero point: a clip_max
    // of 127 with a zero point of -128 becomes 255, the top of the 9-bit range. Hard swish uses
    // both constants, 6 and 3, whereas a clip needs just the first and leaves b at 0.
    a = clip ? ClipBound(n.clip_max, ops.output_zp, 0, osc0, osc0, kPlainActBits, layer)
             : PlainHardSwish(6.0f, osc0);
    b = clip ? 0 : PlainHardSwish(3.0f, osc0);
  }
  // The lane stage has already brought values to the output scale, so the factor is 1 except for
  // hard swish. That multiplies two values of scale osc0, and the product needs osc0 *
  // scale_factor to return to the output scale: 0.05 for an osc0 of 0.3 and a factor of 1/6.
  const double r0 = hard_swish ? osc0 * n.scale_factor * osc0 / osc0 : osc0 / osc0;
  Planes planes = Allocate(record, impl.group_size, groups, arch, layer);
  for (int64_t g = 0; g < groups; ++g) {
    planes.StartGroup(g);
    planes.Words([&](int32_t c) { return ops.bias[planes.Lane(c)]; });
    if (act_enable) {
      planes.Words([&](int32_t) { return a; });
      planes.Words([&](int32_t) { return b; });
    }
    planes.Stage([&](int32_t) { return r0; });
    planes.Stage([&](int32_t c) { return double{ops.lane_scales[planes.Lane(c)]} / osc0; });
    // The slope stands alone because the values are at the output scale by now. The other forms
    // must also convert from their working scale.
    if (leaky_enable) planes.Stage([&](int32_t) { return n.negative_slope; });
  }
  // A leaky layer takes the leaky type whatever its act type, and a layer with neither section
  // gets 0.
  record.activation_type = leaky_enable ? kPlainLeakyType : act_enable ? n.act_type : 0;
  record.impl = impl;
  return record;
}

ActResParameters ComputeActResidualParameters(const ir::ActResidual& n, const Relations& rel,
                                              const vyn::Arch& arch) {
  const std::string& layer = n.output.id;
  const Operands ops = ReadOperands(rel, n.bias0, n.input0_scale, n.output_scale, n.output_zero_point);
  const int32_t i0zp0 = FirstConstantValue<ir::Int32VecConstant>(rel, n.input0_zero_point);
  const float i1sc = FirstConstantValue<ir::FloatVecConstant>(rel, n.input1_scale);
  const int32_t i1zp0 = FirstConstantValue<ir::Int32VecConstant>(rel, n.input1_zero_point);
  const int64_t groups = Groups(ops, arch, n.input0, n.bias0, n.input0_scale);
  const double osc0 = Divisor(ops.output_scale, n.output_scale);
  // The second input's scale is the common scale of this form: the first input's lanes are divided
  // by it, and so is the clip bound. Hence it must pass as a divisor.
  const double i1sc0 = Divisor(i1sc, n.input1_scale);
  const bool hard_swish = n.act_type == kGeneralActTypes.hard_swish;
  // Equal clip bounds mean no clip here. Unlike in the regular form, a clip over the full range
  // still gets its act section.
  const bool act_enable = n.clip_min != n.clip_max || hard_swish;
  const bool leaky_enable = n.nagative_slope > 0.0;

  ActResImpl impl;
  impl.output0_zp = ops.output_zp;
  impl.input1_zp = i0zp0;
  impl.input2_zp = i1zp0;
  impl.group_size = ActResidualParamsByteSize(arch, act_enable, leaky_enable);
  const SectionSizes sizes = Sizes(arch, act_enable, leaky_enable);
  impl.bias_size = sizes.bias;
  impl.act_size = sizes.act;
  impl.req0_size = sizes.req;
  impl.req1_size = sizes.req;
  impl.leaky_size = sizes.leaky;
  impl.act_enable = act_enable;
  impl.leaky_enable = leaky_enable;

  ActResParameters record;
  int64_t a = 0, b = 0;
  if (act_enable) {
    const bool clip = n.act_type == kGeneralActTypes.clip;
    a = clip ? ClipBound(n.clip_max, ops.output_zp, 0, i1sc0, osc0, kPlainActBits, layer)
             : PlainHardSwish(6.0f, i1sc0);
    b = clip ? 0 : PlainHardSwish(3.0f, i1sc0);
  }
  const double r0 = (hard_swish ? i1sc0 * (kOneSixth * i1sc0) : i1sc0) / osc0;
  // The second input already has the common scale, so it needs no change when added before the
  // activation. Otherwise it goes straight to the output scale. With lane, second input and output
  // scales of 0.02, 0.04 and 0.08, the lane ratio is 0.5, r0 without hard swish is 0.5, and r2 is
  // 1 or 0.5.
  const double r2 = n.add_before_act ? 1.0 : i1sc0 / osc0;
  Planes planes = Allocate(record, impl.group_size, groups, arch, layer);
  for (int64_t g = 0; g < groups; ++g) {
    planes.StartGroup(g);
    planes.Words([&](int32_t c) { return ops.bias[planes.Lane(c)]; });
    if (act_enable) {
      planes.Words([&](int32_t) { return a; });
      planes.Words([&](int32_t) { return b; });
    }
    planes.Stage([&](int32_t) { return r0; });
    planes.Stage([&](int32_t c) { return double{ops.lane_scales[planes.Lane(c)]} / i1sc0; });
    planes.Stage([&](int32_t) { return r2; });
    if (leaky_enable) planes.Stage([&](int32_t) { return i1sc0 * n.nagative_slope / osc0; });
  }
  record.activation_type = leaky_enable ? kPlainLeakyType : act_enable ? n.act_type : 0;
  record.impl = impl;
  return record;
}

ActRegParameters ComputeActRegularOlvet1Parameters(const ir::ActRegular& n, const Relations& rel,
                                                   const vyn::Arch& arch) {
  const std::string& layer = n.output.id;
  const Operands ops = ReadOperands(rel, n.bias, n.input_scale, n.output_scale, n.output_zero_point);
  const int32_t izp0 = FirstConstantValue<ir::Int32VecConstant>(rel, n.input_zero_point);
  const int64_t groups = Groups(ops, arch, n.input, n.bias, n.input_scale);
  const double osc0 = Divisor(ops.output_scale, n.output_scale);
  const bool hard_swish = n.act_type == kOlvet1ActTypes.hard_swish;
  const bool clip = n.act_type == kOlvet1ActTypes.clip;
  const bool act_enable = !IsFullRange(n.output.type, n.clip_min, n.clip_max) || hard_swish;
  const bool leaky_enable = n.negative_slope > 0.0;

  ActRegOlvet1Impl impl;
  impl.input_zp = izp0;
  impl.output_zp = ops.output_zp;
  impl.group_size = ActRegularParamsByteSizeOlvet1(arch, act_enable, leaky_enable);
  const SectionSizes sizes = Sizes(arch, act_enable, leaky_enable);
  impl.bias_size = sizes.bias;
  impl.act_size = sizes.act;
  impl.req_size = sizes.req;
  impl.leaky_size = sizes.leaky;
  impl.act_enable = act_enable;
  impl.leaky_enable = leaky_enable;

  ActRegParameters record;
  Planes planes = Allocate(record, impl.group_size, groups, arch, layer);
  // Looks the lane up through planes on each call, so it follows the group set by StartGroup.
  const auto isc = [&](int32_t c) { return double{ops.lane_scales[planes.Lane(c)]}; };
  for (int64_t g = 0; g < groups; ++g) {
    planes.StartGroup(g);
    planes.Words([&](int32_t c) { return ops.bias[planes.Lane(c)]; });
    if (act_enable) {
      planes.Words([&](int32_t c) -> int64_t {
        // The activation works at each channel's own input scale, so its constants differ by lane
        // and get 32 bits. With a lane scale of 0.01, an output scale of 0.1 and zero points of 0,
        // a clip_max of 60 becomes 600. The scale is checked as a divisor only here; in the stages
        // below it is a numerator and may be zero.
        const double s = Divisor(ops.lane_scales[planes.Lane(c)], n.input_scale);
        return clip ? ClipBound(n.clip_max, ops.output_zp, izp0, s, osc0, kOlvet1ActBits, layer)
                    : HardSwishConstant(6.0f, s, izp0);
      });
      planes.Words([&](int32_t c) -> int64_t {
        return clip ? 0 : HardSwishConstant(3.0f, Divisor(ops.lane_scales[planes.Lane(c)], n.input_scale), izp0);
      });
    }
    // One step from the lane's input scale to the output scale. Hard swish multiplies two values
    // of that input scale, which is why isc enters twice.
    planes.Stage([&](int32_t c) { return (hard_swish ? isc(c) * (n.scale_factor * isc(c)) : isc(c)) / osc0; });
    if (leaky_enable) planes.Stage([&](int32_t c) { return isc(c) * n.negative_slope / osc0; });
  }
  // The layer's act type is kept even without an act section, where the plain forms store 0.
  record.activation_type = leaky_enable ? kOlvet1LeakyType : n.act_type;
  record.impl = impl;
  return record;
}

ActResParameters ComputeActResidualOlvet1Parameters(const ir::ActResidual& n,
                                                    const Relations& rel, const vyn::Arch& arch) {
  const std::string& layer = n.output.id;
  const Operands ops = ReadOperands(rel, n.bias0, n.input0_scale, n.output_scale, n.output_zero_point);
  const int32_t i0zp0 = FirstConstantValue<ir::Int32VecConstant>(rel, n.input0_zero_point);
  const float i1sc = FirstConstantValue<ir::FloatVecConstant>(rel, n.input1_scale);
  const int32_t i1zp0 = FirstConstantValue<ir::Int32VecConstant>(rel, n.input1_zero_point);
  const int64_t groups = Groups(ops, arch, n.input0, n.bias0, n.input0_scale);
  const double osc0 = Divisor(ops.output_scale, n.output_scale);
  // Taken without the divisor check, as this scale is only ever a numerator in this form.
  const double i1sc0 = i1sc;
  const bool hard_swish = n.act_type == kOlvet1ActTypes.hard_swish;
  const bool clip = n.act_type == kOlvet1ActTypes.clip;
  const bool act_enable = n.clip_min != n.clip_max || hard_swish;
  const bool leaky_enable = n.nagative_slope > 0.0;

  ActResOlvet1Impl impl;
  impl.input0_zp = i0zp0;
  impl.output0_zp = ops.output_zp;
  impl.input1_zp = i1zp0;
  impl.output1_zp = i0zp0;
  impl.group_size = ActResidualParamsByteSizeOlvet1(arch, act_enable, leaky_enable);
  const SectionSizes sizes = Sizes(arch, act_enable, leaky_enable);
  impl.bias_size = sizes.bias;
  impl.act_size = sizes.act;
  impl.req0_size = sizes.req;
  impl.req1_size = sizes.req;
  impl.leaky_size = sizes.leaky;
  impl.act_enable = act_enable;
  impl.leaky_enable = leaky_enable;

  ActResParameters record;
  Planes planes = Allocate(record, impl.group_size, groups, arch, layer);
  const auto i0sc = [&](int32_t c) { return double{ops.lane_scales[planes.Lane(c)]}; };
  const auto i0sc_divisor = [&](int32_t c) { return Divisor(ops.lane_scales[planes.Lane(c)], n.input0_scale); };
  for (int64_t g = 0; g < groups; ++g) {
    planes.StartGroup(g);
    planes.Words([&](int32_t c) { return ops.bias[planes.Lane(c)]; });
    if (act_enable) {
      planes.Words([&](int32_t c) -> int64_t {
        return clip ? ClipBound(n.clip_max, ops.output_zp, i0zp0, i0sc_divisor(c), osc0, kOlvet1ActBits, layer)
                    : HardSwishConstant(6.0f, i0sc_divisor(c), i0zp0);
      });
      planes.Words([&](int32_t c) -> int64_t { return clip ? 0 : HardSwishConstant(3.0f, i0sc_divisor(c), i0zp0); });
    }
    planes.Stage([&](int32_t c) { return (hard_swish ? i0sc(c) * (kOneSixth * i0sc(c)) : i0sc(c)) / osc0; });
    // Added before the activation, the second input must first match the lane scale of the first;
    // otherwise it is converted directly to the output scale. With scales of 0.02, 0.04 and 0.08
    // for first input, second input and output, the ratio is 2 or 0.5.
    planes.Stage([&](int32_t c) { return n.add_before_act ? i1sc0 / i0sc_divisor(c) : i1sc0 / osc0; });
    // The slope is combined with the conversion from the first input's lane scale to the output
    // scale, so this stage differs by lane too.
    if (leaky_enable) planes.Stage([&](int32_t c) { return i0sc(c) * n.nagative_slope / osc0; });
  }
  record.activation_type = leaky_enable ? kOlvet1LeakyType : n.act_type;
  record.impl = impl;
  return record;
}

}  // namespace ruvo::compile

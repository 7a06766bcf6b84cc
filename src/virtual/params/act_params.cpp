/*
 * Turns the constants of an activation layer into a parameter record, in four forms: regular and
 * residual, each plain or olvet1. ReadLayer gathers and checks the constants, SizedImpl fills the
 * section sizes, and WriteGroups lays out the bytes through Planes, calling back into each form
 * for its requantisation ratios. The plain forms bring the lanes to one common scale, so their
 * activation constants are the same in all lanes; the olvet1 forms compute them per channel. The
 * rows counted by the byte-size functions must cover the planes written.
 */
#include "virtual/params/act_params.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "arithmetic/act_constants.h"
#include "arithmetic/act_stage.h"
#include "arithmetic/fixed_point.h"
#include "virtual/params/layer_param_checks.h"
#include "virtual/rewrite/constant_values.h"

namespace ruvo::compile {
namespace {

using execute::interpreter::HardSwishConstant;
using execute::interpreter::IsFullRange;
using execute::interpreter::ResidualClipped;
using execute::interpreter::kActDepth;
using execute::interpreter::kGeneralActTypes;
using execute::interpreter::kOlvet1ActTypes;
using execute::interpreter::kOneSixth;
using execute::quantized_ops::GetFixedPointMultiplierShift;
using execute::quantized_ops::HwRequantizeVal;

// Nine signed bits span -256 to 255, the two limits below, so the three constants change together.
constexpr int kPlainActBits = 9;
constexpr int kOlvet1ActBits = 32;
constexpr int64_t kPlainActMin = -256;
constexpr int64_t kPlainActMax = 255;
// The act types the leaky section turns the unit to.
constexpr int32_t kPlainLeakyType = 8;
constexpr int32_t kOlvet1LeakyType = 2;

// A row is one byte per lane when w_width is 8. With 16 channels, 14 base rows take 224 bytes; the
// activation section adds 8 rows (two 4-byte words) and the leaky one 5 (a word and an exponent),
// so both give 27 rows or 432 bytes.
int32_t GroupBytes(const vyn::Arch& arch, int base_rows, bool act_enable, bool leaky_enable) {
  const int64_t rows = base_rows + (act_enable ? 8 : 0) + (leaky_enable ? 5 : 0);
  return RecordBytes(rows * arch.channels * arch.w_width / 8, "an act channel group");
}

// Returns double so that the ratios built on it are computed in double; zero, negative, infinite
// and NaN scales are refused before they divide anything.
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
  // Zero passes, which the padding lanes rely on. The lower bound is 0.5 * 2^-128, the smallest
  // magnitude whose exponent is still -128 with a significand in [0.5, 1).
  return a == 0.0 || (a >= std::ldexp(1.0, -129) && a < limit);
}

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
  // Callers pass an into_scale that went through Divisor, so it is positive here. The limit is
  // lower than in Stage because the bound is requantised right away, while Stage only stores the
  // exponent.
  RequireRatio(output_scale / into_scale, 63, layer);
  return HwRequantizeVal(clip_max, output_zp, z_out, into_scale, output_scale, kActDepth, 0, bits);
}

int64_t PlainHardSwish(float k, double scale) {
  return std::clamp<int64_t>(HardSwishConstant(k, scale, 0), kPlainActMin, kPlainActMax);
}

// Writes one section after another, in planes of one byte per lane.
class Planes {
 public:
  // Keeps references to data and layer, so both must outlive it. The data must already have its
  // full size: nothing here grows it or checks an index.
  Planes(std::vector<uint8_t>& data, int32_t channels, const std::string& layer)
      : data_(data), ch_(channels), layer_(layer) {}

  // value(c) of every lane as four planes, byte 0 first.
  template <typename F>
  void Words(F&& value) {
    // With 16 lanes, lane 3 has its four bytes at offsets 3, 19, 35 and 51 of the section, which
    // takes 64 bytes.
    for (int32_t c = 0; c < ch_; ++c) Word(c, static_cast<int32_t>(value(c)));
    pos_ += 4 * static_cast<size_t>(ch_);
  }

  // The multipliers of ratio(c), then a plane of their exponents.
  template <typename F>
  void Stage(F&& ratio) {
    for (int32_t c = 0; c < ch_; ++c) {
      const double r = ratio(c);
      RequireRatio(r, 127, layer_);
      const auto [multiplier, exponent] = GetFixedPointMultiplierShift(r, kActDepth);
      Word(c, multiplier);
      // The exponent plane follows the four multiplier planes: lane 3 of 16 lands at offset 67. A
      // negative exponent is stored in two's complement, -3 as 253.
      data_[pos_ + 4 * static_cast<size_t>(ch_) + c] = static_cast<uint8_t>(exponent);
    }
    pos_ += 5 * static_cast<size_t>(ch_);
  }

 private:
  void Word(int32_t c, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    for (int b = 0; b < 4; ++b) data_[pos_ + b * ch_ + c] = static_cast<uint8_t>(v >> (8 * b));
  }

  std::vector<uint8_t>& data_;
  int32_t ch_;
  const std::string& layer_;
  size_t pos_ = 0;
};

// The tensors and settings the forms share, under one name per kind.
struct Fields {
  const ir::Tensor& input;
  const ir::Tensor& bias;
  const ir::Tensor& lane_scale;  // the first input's, one per channel
  const ir::Tensor& input_zp;
  const ir::Tensor& output_scale;
  const ir::Tensor& output_zp;
  const ir::Tensor& output;
  bool clipped;  // the clip bounds leave room for an activation section
  double slope;
  int32_t act_type;
};

// A full-range clip needs no clip section.
Fields FieldsOf(const ir::ActRegular& n) {
  return {n.input,       n.bias,    n.input_scale, n.input_zero_point, n.output_scale, n.output_zero_point,
          n.output,      !IsFullRange(n.output.type, n.clip_min, n.clip_max), n.negative_slope, n.act_type};
}
// Only (0, 0) does without one, as the interpreter reads the record.
Fields FieldsOf(const ir::ActResidual& n) {
  return {n.input0, n.bias0,          n.input0_scale, n.input0_zero_point, n.output_scale, n.output_zero_point,
          n.output, ResidualClipped(n.clip_min, n.clip_max), n.nagative_slope, n.act_type};
}

// What every form reads of its layer.
struct Layer {
  const Fields f;
  const std::vector<int32_t>& bias;
  const std::vector<float>& lane_scales;
  double osc0;
  int32_t ozp0;
  int32_t izp0;  // the first input's zero point
  int64_t groups;
  bool hard_swish;
  bool clip;
  bool act_enable;
  bool leaky_enable;

  // LaneScale is for numerators, where a padding lane's zero gives ratio 0; LaneDivisor is for
  // denominators and throws on that zero, so PaddingLane is asked first.
  double LaneScale(int64_t k) const { return lane_scales[k]; }
  double LaneDivisor(int64_t k) const { return Divisor(lane_scales[k], f.lane_scale); }
  // Channel padding gives the lanes past the model's channels a zero scale;
  // no data runs through them, and their stage multiplier is zero anyway.
  bool PaddingLane(int64_t k) const { return lane_scales[k] == 0.0f; }
};

// Refuses a bias with fewer values than the input has channels or that is
// not whole groups, and a per-channel scale with fewer values than the bias.
int64_t Groups(const Fields& f, const std::vector<int32_t>& bias, const std::vector<float>& lane_scales,
               const vyn::Arch& arch) {
  RequireParameterArch(arch);
  const int32_t channels = f.input.shape.shape.at(1);
  if (static_cast<int64_t>(bias.size()) < channels) {
    throw std::invalid_argument("Bias tensor '" + f.bias.id + "' holds " + std::to_string(bias.size()) +
                                " values, fewer than the " + std::to_string(channels) + " channels of '" +
                                f.input.id + "'");
  }
  if (bias.size() % arch.channels != 0) {
    throw std::invalid_argument("Bias tensor '" + f.bias.id + "' holds " + std::to_string(bias.size()) +
                                " values, not whole groups of Arch channels");
  }
  if (lane_scales.size() < bias.size()) {
    throw std::invalid_argument("Scale tensor '" + f.lane_scale.id + "' holds " +
                                std::to_string(lane_scales.size()) + " values, fewer than the " +
                                std::to_string(bias.size()) + " channels of the bias");
  }
  // For 20 input channels on an Arch with 16, a bias padded to 32 values gives 2 groups; one of 20
  // values is refused above.
  return static_cast<int64_t>(bias.size()) / arch.channels;
}

template <typename Node>
Layer ReadLayer(const Node& n, const Relations& rel, const vyn::Arch& arch,
                execute::interpreter::ActTypeCodes codes) {
  const Fields f = FieldsOf(n);
  const auto& bias = ConstantValues<ir::Int32VecConstant>(rel, f.bias);
  const auto& lane_scales = ConstantValues<ir::FloatVecConstant>(rel, f.lane_scale);
  const float osc = FirstConstantValue<ir::FloatVecConstant>(rel, f.output_scale);
  const int32_t ozp0 = FirstConstantValue<ir::Int32VecConstant>(rel, f.output_zp);
  const int32_t izp0 = FirstConstantValue<ir::Int32VecConstant>(rel, f.input_zp);
  const int64_t groups = Groups(f, bias, lane_scales, arch);
  const bool hard_swish = f.act_type == codes.hard_swish;
  // Positional, so the order must follow the fields of Layer. A hard swish needs the activation
  // section even with a full-range clip, and only a slope above zero brings in the leaky one.
  return {f,          bias,     lane_scales, Divisor(osc, f.output_scale), ozp0, izp0, groups, hard_swish,
          f.act_type == codes.clip, f.clipped || hard_swish, f.slope > 0.0};
}

// The size fields and flags, alike in the four forms.
template <typename Impl>
Impl SizedImpl(const Layer& l, const vyn::Arch& arch, int32_t group_size) {
  // With 16 channels and a w_width of 8, row8 is 128: 64 bytes of bias (4 planes), 128 of
  // activation values (8) and 80 for each stage (5), matching what Planes writes.
  const int64_t row8 = int64_t{arch.channels} * arch.w_width;
  const auto req = static_cast<int32_t>(row8 * 5 / 8);
  Impl impl;
  impl.group_size = group_size;
  impl.bias_size = static_cast<int32_t>(row8 / 2);
  impl.act_size = l.act_enable ? static_cast<int32_t>(row8) : 0;
  // The presence of the member req_size selects the branch at compile time; a form without it has
  // req0_size and req1_size.
  if constexpr (requires { impl.req_size; }) {
    impl.req_size = req;
  } else {
    impl.req0_size = req;
    impl.req1_size = req;
  }
  impl.leaky_size = l.leaky_enable ? req : 0;
  impl.act_enable = l.act_enable;
  impl.leaky_enable = l.leaky_enable;
  return impl;
}

// Every group in turn: its bias, the activation values a(k) and b(k) of
// channel k when enabled, then the form's stages(planes, first channel).
template <typename A, typename B, typename Stages>
std::vector<uint8_t> WriteGroups(const Layer& l, const vyn::Arch& arch, int32_t group_size, A&& a, B&& b,
                                 Stages&& stages) {
  // The group size comes from the form's byte-size function; a stage added to a form without its 5
  // rows there would write past the end.
  std::vector<uint8_t> data(RecordBytes(int64_t{group_size} * l.groups, l.f.output.id), 0);
  Planes planes(data, arch.channels, l.f.output.id);
  for (int64_t g = 0; g < l.groups; ++g) {
    // The callbacks work with channel numbers of the whole layer: in group 1 of 16 lanes, lane 3
    // is channel 19.
    const int64_t first = g * arch.channels;
    planes.Words([&](int32_t c) { return l.bias[first + c]; });
    if (l.act_enable) {
      planes.Words([&](int32_t c) { return a(first + c); });
      planes.Words([&](int32_t c) { return b(first + c); });
    }
    stages(planes, first);
  }
  return data;
}

// The plain bound and hard-swish constants, the same in every lane: values
// in `scale` with zero point 0, saturated to 9 bits.
std::pair<int64_t, int64_t> PlainActValues(const Layer& l, int32_t clip_max, double scale) {
  if (!l.act_enable) return {0, 0};
  if (l.clip) return {ClipBound(clip_max, l.ozp0, 0, scale, l.osc0, kPlainActBits, l.f.output.id), 0};
  return {PlainHardSwish(6.0f, scale), PlainHardSwish(3.0f, scale)};
}

// The olvet1 bound and hard-swish constants of channel k, in the channel's
// accumulator domain and 32 bits wide.
int64_t Olvet1ActA(const Layer& l, int32_t clip_max, int64_t k) {
  // Has to come before LaneDivisor, which throws on the zero scale of a padding lane.
  if (l.PaddingLane(k)) return 0;
  if (l.clip) {
    return ClipBound(clip_max, l.ozp0, l.izp0, l.LaneDivisor(k), l.osc0, kOlvet1ActBits, l.f.output.id);
  }
  return HardSwishConstant(6.0f, l.LaneDivisor(k), l.izp0);
}
int64_t Olvet1ActB(const Layer& l, int64_t k) {
  return l.clip || l.PaddingLane(k) ? 0 : HardSwishConstant(3.0f, l.LaneDivisor(k), l.izp0);
}

}  // namespace

// 14 rows: 4 of bias and two stages of 5.
int32_t ActRegularParamsByteSize(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 14, act_enable, leaky_enable);
}
// 19 rows: 4 of bias and three stages of 5.
int32_t ActResidualParamsByteSize(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 19, act_enable, leaky_enable);
}
// 9 rows: 4 of bias and a single stage of 5.
int32_t ActRegularParamsByteSizeOlvet1(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 9, act_enable, leaky_enable);
}
// 14 rows: 4 of bias and two stages of 5, one for each input.
int32_t ActResidualParamsByteSizeOlvet1(const vyn::Arch& arch, bool act_enable, bool leaky_enable) {
  return GroupBytes(arch, 14, act_enable, leaky_enable);
}

// The per-lane ratio takes each channel to the output scale, in which the activation constants are
// computed too. A lane scale of 0.5 and an output scale of 0.25 give 2, which is 0.5 * 2^2.
ActRegParameters ComputeActRegularParameters(const ir::ActRegular& n, const Relations& rel,
                                             const vyn::Arch& arch) {
  const Layer l = ReadLayer(n, rel, arch, kGeneralActTypes);
  ActRegParameters record;
  ActRegImpl impl =
      SizedImpl<ActRegImpl>(l, arch, ActRegularParamsByteSize(arch, l.act_enable, l.leaky_enable));
  impl.output0_zp = l.ozp0;
  impl.input1_zp = l.izp0;
  const auto [a, b] = PlainActValues(l, n.clip_max, l.osc0);
  // Values are already in the output scale, so the ratio is 1 unless hard swish multiplies two of
  // them, whose product carries the scale squared.
  const double r0 = l.hard_swish ? l.osc0 * n.scale_factor * l.osc0 / l.osc0 : l.osc0 / l.osc0;
  record.data = WriteGroups(
      l, arch, impl.group_size, [a = a](int64_t) { return a; }, [b = b](int64_t) { return b; },
      [&](Planes& planes, int64_t first) {
        planes.Stage([&](int32_t) { return r0; });
        planes.Stage([&](int32_t c) { return l.LaneScale(first + c) / l.osc0; });
        if (l.leaky_enable) planes.Stage([&](int32_t) { return n.negative_slope; });
      });
  // Leaky takes precedence over the layer's own type, and a layer without an activation section is
  // recorded as type 0.
  record.activation_type = l.leaky_enable ? kPlainLeakyType : l.act_enable ? n.act_type : 0;
  record.impl = impl;
  return record;
}

// The common scale is that of the second input: lanes are brought to i1sc0, and the activation
// constants are computed in it.
ActResParameters ComputeActResidualParameters(const ir::ActResidual& n, const Relations& rel,
                                              const vyn::Arch& arch) {
  const Layer l = ReadLayer(n, rel, arch, kGeneralActTypes);
  const double i1sc0 = Divisor(FirstConstantValue<ir::FloatVecConstant>(rel, n.input1_scale), n.input1_scale);
  ActResParameters record;
  ActResImpl impl =
      SizedImpl<ActResImpl>(l, arch, ActResidualParamsByteSize(arch, l.act_enable, l.leaky_enable));
  impl.output0_zp = l.ozp0;
  impl.input1_zp = l.izp0;
  impl.input2_zp = FirstConstantValue<ir::Int32VecConstant>(rel, n.input1_zero_point);
  const auto [a, b] = PlainActValues(l, n.clip_max, i1sc0);
  const double r0 = (l.hard_swish ? i1sc0 * (kOneSixth * i1sc0) : i1sc0) / l.osc0;
  // Adding before the activation leaves the second input in its own scale, hence 1; adding
  // afterwards needs the output scale: 0.5 over 0.25 gives 2.
  const double r2 = n.add_before_act ? 1.0 : i1sc0 / l.osc0;
  record.data = WriteGroups(
      l, arch, impl.group_size, [a = a](int64_t) { return a; }, [b = b](int64_t) { return b; },
      [&](Planes& planes, int64_t first) {
        planes.Stage([&](int32_t) { return r0; });
        planes.Stage([&](int32_t c) { return l.LaneScale(first + c) / i1sc0; });
        planes.Stage([&](int32_t) { return r2; });
        // The regular form passes the bare slope because its common scale is the output scale;
        // here the step from i1sc0 to the output is included.
        if (l.leaky_enable) planes.Stage([&](int32_t) { return i1sc0 * n.nagative_slope / l.osc0; });
      });
  record.activation_type = l.leaky_enable ? kPlainLeakyType : l.act_enable ? n.act_type : 0;
  record.impl = impl;
  return record;
}

// A single stage takes each channel straight from its own scale to the output scale, so the ratios
// vary by lane.
ActRegParameters ComputeActRegularOlvet1Parameters(const ir::ActRegular& n, const Relations& rel,
                                                   const vyn::Arch& arch) {
  const Layer l = ReadLayer(n, rel, arch, kOlvet1ActTypes);
  ActRegParameters record;
  ActRegOlvet1Impl impl =
      SizedImpl<ActRegOlvet1Impl>(l, arch, ActRegularParamsByteSizeOlvet1(arch, l.act_enable, l.leaky_enable));
  impl.input_zp = l.izp0;
  impl.output_zp = l.ozp0;
  const auto a = [&](int64_t k) { return Olvet1ActA(l, n.clip_max, k); };
  const auto b = [&](int64_t k) { return Olvet1ActB(l, k); };
  record.data = WriteGroups(l, arch, impl.group_size, a, b, [&](Planes& planes, int64_t first) {
    planes.Stage([&](int32_t c) {
      const double isc = l.LaneScale(first + c);
      return (l.hard_swish ? isc * (n.scale_factor * isc) : isc) / l.osc0;
    });
    if (l.leaky_enable) {
      planes.Stage([&](int32_t c) { return l.LaneScale(first + c) * n.negative_slope / l.osc0; });
    }
  });
  // Unlike in the plain forms, act_type is kept even when the activation section is left out.
  record.activation_type = l.leaky_enable ? kOlvet1LeakyType : n.act_type;
  record.impl = impl;
  return record;
}

ActResParameters ComputeActResidualOlvet1Parameters(const ir::ActResidual& n,
                                                    const Relations& rel, const vyn::Arch& arch) {
  const Layer l = ReadLayer(n, rel, arch, kOlvet1ActTypes);
  // This scale is only a numerator below, so it does not go through Divisor; RequireRatio refuses
  // a ratio that is not finite.
  const double i1sc0 = FirstConstantValue<ir::FloatVecConstant>(rel, n.input1_scale);
  ActResParameters record;
  ActResOlvet1Impl impl =
      SizedImpl<ActResOlvet1Impl>(l, arch, ActResidualParamsByteSizeOlvet1(arch, l.act_enable, l.leaky_enable));
  impl.input0_zp = l.izp0;
  impl.output0_zp = l.ozp0;
  impl.input1_zp = FirstConstantValue<ir::Int32VecConstant>(rel, n.input1_zero_point);
  impl.output1_zp = l.izp0;
  const auto a = [&](int64_t k) { return Olvet1ActA(l, n.clip_max, k); };
  const auto b = [&](int64_t k) { return Olvet1ActB(l, k); };
  record.data = WriteGroups(l, arch, impl.group_size, a, b, [&](Planes& planes, int64_t first) {
    planes.Stage([&](int32_t c) {
      const double i0sc = l.LaneScale(first + c);
      return (l.hard_swish ? i0sc * (kOneSixth * i0sc) : i0sc) / l.osc0;
    });
    planes.Stage([&](int32_t c) {
      // Added after the activation, the second input goes straight to the output scale; otherwise
      // it goes to the channel's own scale, where the first input still is. A padding lane has no
      // scale to divide by and gets 0.
      if (!n.add_before_act) return i1sc0 / l.osc0;
      return l.PaddingLane(first + c) ? 0.0 : i1sc0 / l.LaneDivisor(first + c);
    });
    if (l.leaky_enable) {
      planes.Stage([&](int32_t c) { return l.LaneScale(first + c) * n.nagative_slope / l.osc0; });
    }
  });
  record.activation_type = l.leaky_enable ? kOlvet1LeakyType : n.act_type;
  record.impl = impl;
  return record;
}

}  // namespace ruvo::compile

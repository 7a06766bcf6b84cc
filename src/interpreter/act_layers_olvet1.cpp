/*
 * Computes both act layers by keeping the activation in each channel's accumulator scale and
 * requantising once to the output. A setup function validates the record and its scales and builds
 * an Olvet1Activation with the requantisers and bounds per channel; the Check functions stop
 * there. Evaluation hands StoreSaturated per-channel step records when the kernel is not
 * kReference and each requantiser has a step, and a per-value function otherwise. Both routes must
 * give the same bytes, so a change to operator() needs its twin in Steps.
 */
#include "interpreter/act_layers_olvet1.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include "arithmetic/fixed_point.h"
#include "arithmetic/integer_arith.h"
#include "interpreter/act_layer_common.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

using quantized_ops::HwRequantizer;

constexpr int kOlvet1Width = 32;

// The target scale comes first: Olvet1RQ(a, b) takes values from scale b to scale a, so swapped
// arguments would invert the ratio.
HwRequantizer Olvet1RQ(double output_scale, double input_scale) {
  return HwRequantizer(output_scale, input_scale, kActDepth, kOlvet1Width);
}

// Activation and final requantisation in the accumulator domain: channel k
// has scale scales[k] and every channel the zero point z.
class Olvet1Activation {
 public:
  struct Settings {
    ActStage stage;
    int32_t z;
    double output_scale;
    int32_t z_out;
    int32_t clip_max;
    double negative_slope;
    // With the hard-swish act type the final scale is (factor * sc) * sc.
    bool hswish_final;
    double hswish_factor;
  };

  Olvet1Activation(const std::vector<double>& scales, const Settings& s) : s_(s) {
    for (double sc : scales) {
      // The negative requantiser starts equal to the positive one, so Steps can query it without a
      // slope. For hard-swish the value to requantise is a product of two values at scale sc,
      // hence sc * sc, with the factor folded in: sc 0.5 and factor 1/6 give 0.25 / 6, about
      // 0.042.
      Channel ch{0, 0, 0, Olvet1RQ(s.output_scale, sc), Olvet1RQ(s.output_scale, sc),
                 Olvet1RQ(s.output_scale, s.hswish_final ? s.hswish_factor * sc * sc : sc)};
      // Requantises the upper bound backwards, from the output's scale to the channel's, so the
      // clip can run on the accumulator: clip_max 255 with z_out 0, output scale 0.1 and sc 0.001
      // gives a hi near 25500 above z.
      if (s.stage == ActStage::kClip) ch.hi = Olvet1RQ(sc, s.output_scale)(s.clip_max, s.z_out, s.z, 0);
      if (s.stage == ActStage::kHardSwish) {
        ch.three = HardSwishConstant(3.0f, sc, s.z);
        ch.six = HardSwishConstant(6.0f, sc, s.z);
      }
      // The slope is folded into the scale, so scaling and requantising are one step: sc 0.02 and
      // slope 0.1 make an input scale of 0.002.
      if (s.negative_slope > 0.0) ch.negative = Olvet1RQ(s.output_scale, sc * s.negative_slope);
      channels_.push_back(ch);
    }
  }

  int64_t operator()(uint64_t c, int64_t acc) const {
    const Channel& ch = channels_[channels_.size() > 1 ? c : 0];
    int shift = 0;
    if (s_.stage == ActStage::kClip) {
      // z stands for real zero and is the lower bound; it is applied last, so it wins if hi lies
      // below it.
      acc = std::max<int64_t>(std::min(acc, ch.hi), s_.z);
    } else if (s_.stage == ActStage::kHardSwish) {
      // H_Swish reports through shift how far it renormalised the product; the final requantiser
      // needs that to undo it.
      acc = quantized_ops::H_Swish(acc, ch.three, ch.six, &shift);
    }
    if (s_.negative_slope > 0.0) {
      return acc > s_.z ? ch.positive(acc, s_.z, s_.z_out, 0) : ch.negative(acc, s_.z, s_.z_out, 0);
    }
    return ch.final(acc, s_.z, s_.z_out, shift);
  }

  // Channel c's activation in the vectorisable form, or nothing for
  // hard-swish (its renormalising shifts vary per value) and where a
  // requantiser has no step.
  std::optional<ActSteps> Steps(uint64_t c) const {
    if (s_.stage == ActStage::kHardSwish) return std::nullopt;
    const Channel& ch = channels_[channels_.size() > 1 ? c : 0];
    const bool leaky = s_.negative_slope > 0.0;
    const auto positive = ch.positive.Step(), negative = ch.negative.Step();
    const auto final = ch.final.Step();
    if (!positive || !negative || !final) return std::nullopt;
    const bool clip = s_.stage == ActStage::kClip;
    // Without a clip the bounds are the int64_t limits, which leave values unchanged. Without a
    // slope both sides of z get the final requantiser, matching operator().
    return ActSteps{clip ? s_.z : std::numeric_limits<int64_t>::min(),
                    clip ? ch.hi : std::numeric_limits<int64_t>::max(),
                    0,
                    0,
                    0,
                    s_.z,
                    s_.z_out,
                    leaky ? *positive : *final,
                    leaky ? *negative : *final};
  }

  // Every channel's Steps, or nothing when one has none.
  std::optional<std::vector<ActSteps>> AllSteps() const {
    // All or nothing, so one layer is not split between kernels. One entry comes back when a
    // single scale serves all channels, and callers must then index 0.
    std::vector<ActSteps> steps;
    for (uint64_t c = 0; c < channels_.size(); ++c) {
      const auto step = Steps(c);
      if (!step) return std::nullopt;
      steps.push_back(*step);
    }
    return steps;
  }

 private:
  struct Channel {
    int64_t hi;
    int32_t three;
    int32_t six;
    HwRequantizer positive;
    HwRequantizer negative;
    HwRequantizer final;
  };
  Settings s_;
  std::vector<Channel> channels_;
};

Olvet1Activation SetUpOlvet1ActRegular(const ir::ActRegular& n, const ActRegularOperands& ops) {
  CheckActTypes(n);
  const ir::DataType out_dtype = n.output.type;
  const int32_t input_zero_point = ops.input_zero_point;
  RUVO_CHECK_INPUT(input_zero_point == 0, input_zero_point);
  CheckChannelScales(ops.input_scales, ActChannels(n.input.shape, n.bias),
                     "ActRegular input scale");
  CheckScale(ops.output_scale, "ActRegular output scale");
  const int32_t output_zero_point = ops.output_zero_point;
  const ActStage stage =
      ChooseActStage(!IsFullRange(out_dtype, n.clip_min, n.clip_max), n.act_type, kOlvet1ActTypes);
  if (stage == ActStage::kClip) {
    // The clip's lower bound is the accumulator's zero point, which requantises to the output zero
    // point; another clip_min could not be honoured.
    RUVO_CHECK_INPUT(output_zero_point == n.clip_min, output_zero_point << ", " << n.clip_min);
  }
  return Olvet1Activation(
      ops.input_scales,
      {stage, input_zero_point, ops.output_scale, output_zero_point, n.clip_max,
       n.negative_slope, n.act_type == kOlvet1ActTypes.hard_swish, n.scale_factor});
}

// Both residual requantisers are built whichever side the residual is added on; evaluation picks
// by add_before_act.
struct Olvet1ResidualSetup {
  Olvet1Activation activation;
  // Before the activation the residual joins each channel's accumulator
  // domain; after it, the output scale with zero point 0.
  std::vector<HwRequantizer> before;
  HwRequantizer after;
};

// Unlike the regular setup, a non-zero input zero point is accepted and becomes the activation's
// z, and the hard-swish factor is fixed rather than read from the node.
Olvet1ResidualSetup SetUpOlvet1ActResidual(const ir::ActResidual& n, const ActResidualOperands& ops) {
  CheckActTypes(n);
  CheckResidualShapes(n);
  CheckChannelScales(ops.input0_scales, ActChannels(n.input0.shape, n.bias0),
                     "ActResidual input0 scale");
  CheckScale(ops.input1_scale, "ActResidual input1 scale");
  CheckScale(ops.output_scale, "ActResidual output scale");
  const double sc1 = ops.input1_scale, sc_out = ops.output_scale;
  const int32_t z0 = ops.input0_zero_point, z_out = ops.output_zero_point;
  const bool clipped = ResidualClipped(n.clip_min, n.clip_max);
  const ActStage stage = ChooseActStage(clipped, n.act_type, kOlvet1ActTypes);
  std::vector<HwRequantizer> before;
  // One entry per input0 scale: with sc1 0.05 and sc0 0.001, a residual 10 above its zero point
  // becomes about 500 accumulator units.
  for (double sc0 : ops.input0_scales) before.push_back(Olvet1RQ(sc0, sc1));
  return {Olvet1Activation(ops.input0_scales, {stage, z0, sc_out, z_out, n.clip_max,
                                               n.nagative_slope,
                                               n.act_type == kOlvet1ActTypes.hard_swish, kOneSixth}),
          std::move(before), Olvet1RQ(sc_out, sc1)};
}

}  // namespace

void CheckActRegularOlvet1(const ir::ActRegular& node, const ActRegularOperands& ops) {
  SetUpOlvet1ActRegular(node, ops);
}

void EvaluateActRegularOlvet1(void* output, const ir::ActRegular& n, const ActRegularOperands& ops) {
  EvaluateActRegularOlvet1With(output, n, ops, FastestActKernel());
}

void EvaluateActRegularOlvet1With(void* output, const ir::ActRegular& n, const ActRegularOperands& ops,
                              ActKernel kernel) {
  const Olvet1Activation activation = SetUpOlvet1ActRegular(n, ops);
  RUVO_CHECK(ops.input && ops.bias);
  if (const auto steps = activation.AllSteps(); steps && kernel != ActKernel::kReference) {
    const bool per_channel = steps->size() > 1;
    StoreSaturated(output, n.output.type, n.input.shape, kernel, [&](uint64_t c) {
      return RegularPlane{ops.input, ops.bias[c], kIdentityStep, (*steps)[per_channel ? c : 0]};
    });
    return;
  }
  StoreSaturated(output, n.output.type, n.input.shape, kernel, [&](uint64_t c) {
    return [&, c](int64_t i) { return activation(c, Biased(ops.input[i], ops.bias[c])); };
  });
}

void CheckActResidualOlvet1(const ir::ActResidual& node, const ActResidualOperands& ops) {
  SetUpOlvet1ActResidual(node, ops);
}

void EvaluateActResidualOlvet1(void* output, const ir::ActResidual& n, const ActResidualOperands& ops) {
  EvaluateActResidualOlvet1With(output, n, ops, FastestActKernel());
}

void EvaluateActResidualOlvet1With(void* output, const ir::ActResidual& n, const ActResidualOperands& ops,
                               ActKernel kernel) {
  const Olvet1ResidualSetup setup = SetUpOlvet1ActResidual(n, ops);
  const int32_t z0 = ops.input0_zero_point, z1 = ops.input1_zero_point;
  const ir::DataType out_dtype = n.output.type;
  RUVO_CHECK(ops.input0 && ops.input1 && ops.bias0);
  const bool per_channel = setup.before.size() > 1;
  const auto activation = setup.activation.AllSteps();
  const auto before = StepsOf(setup.before);
  const auto after = setup.after.Step();
  // The after requantiser must have a step even when the residual joins before the activation; a
  // missing one sends the layer to the per-value path.
  if (kernel != ActKernel::kReference && activation && before && after) {
    const bool per_channel_act = activation->size() > 1;
    WithResidualBytes(ops.input1, out_dtype, [&](const auto* bytes) {
      using Byte = std::remove_const_t<std::remove_pointer_t<decltype(bytes)>>;
      StoreSaturated(output, out_dtype, n.input0.shape, kernel, [&](uint64_t c) {
        // Before the activation the residual joins the accumulator's domain.
        const auto residual = n.add_before_act ? (*before)[per_channel ? c : 0] : *after;
        return ResidualPlane<Byte>{ops.input0, bytes, ops.bias0[c], residual, z1,
                                   n.add_before_act ? z0 : 0, kIdentityStep, 0,
                                   MaskOf(n.add_before_act), (*activation)[per_channel_act ? c : 0]};
      });
    });
    return;
  }
  StoreSaturated(output, out_dtype, n.input0.shape, kernel, [&](uint64_t c) {
    return [&, c](int64_t i) {
      const int64_t x = ResidualByte(ops.input1, out_dtype, i);
      int64_t acc = Biased(ops.input0[i], ops.bias0[c]);
      if (n.add_before_act) {
        acc += setup.before[per_channel ? c : 0](x, z1, z0, 0);
        return setup.activation(c, acc);
      }
      // The activation's result already carries the output zero point, so the residual is
      // requantised to zero point 0 lest it count twice. The sum can leave the byte range, as 250
      // + 20 = 270 does for UInt8; StoreSaturated narrows it.
      return setup.activation(c, acc) + setup.after(x, z1, 0, 0);
    };
  });
}

}  // namespace ruvo::execute::interpreter

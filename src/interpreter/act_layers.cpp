/*
 * Computes the general act unit's layers: accumulator plus bias is requantised to a 9-bit working
 * scale, activated, requantised to the output and saturated to a byte. A set-up function first
 * validates the node and derives all constants; the Check functions run just that, and the
 * Evaluate functions run it again before their loops. Evaluation has two equivalent routes, a
 * branch-free functor built from requantiser steps and a reference that calls the requantisers
 * directly. A change to the arithmetic must be made in both.
 */
#include "interpreter/act_layers.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include "arithmetic/fixed_point.h"
#include "arithmetic/integer_arith.h"
#include "interpreter/act_layer_common.h"
#include "ir/internal_check.h"
#include "ir/ir_check.h"

namespace ruvo::execute::interpreter {
namespace {

using quantized_ops::HwRequantizer;

// Nine signed bits cover -256 to 255, enough for both byte types and for an Int8 value with its
// zero point removed, such as 127 - (-128) = 255.
constexpr int kWidth = 9;
constexpr int64_t kMin9 = -256;
constexpr int64_t kMax9 = 255;

// Moves values from the second scale to the first: with R(0.5, 0.25), 100 becomes 50. Swapping the
// arguments inverts the ratio.
HwRequantizer R(double output_scale, double input_scale) {
  return HwRequantizer(output_scale, input_scale, kActDepth, kWidth);
}

// The activation and final requantisation of the general act unit, for values
// already in `scale` with zero point 0 (the output scale for ActRegular,
// input1's for ActResidual).
class GeneralActivation {
 public:
  // The hard-swish constants are held to the 9-bit range, so 300 would become 255. Without a leaky
  // slope the negative requantiser gets the plain scale instead of a product with zero, since
  // Steps() asks it for a step even when it goes unused.
  GeneralActivation(ActStage stage, double scale, double output_scale, int32_t z_out,
                    int32_t clip_max_in_scale, double negative_slope, double final_scale)
      : stage_(stage),
        z_out_(z_out),
        hi_(clip_max_in_scale),
        three_(std::clamp<int64_t>(HardSwishConstant(3.0f, scale, 0), kMin9, kMax9)),
        six_(std::clamp<int64_t>(HardSwishConstant(6.0f, scale, 0), kMin9, kMax9)),
        leaky_(negative_slope > 0.0),
        positive_(R(output_scale, scale)),
        negative_(R(output_scale, leaky_ ? scale * negative_slope : scale)),
        plain_(R(output_scale, final_scale)) {}

  int64_t operator()(int64_t acc) const {
    if (stage_ == ActStage::kClip) {
      acc = std::max<int64_t>(std::min<int64_t>(acc, hi_), 0);
    } else if (stage_ == ActStage::kHardSwish) {
      // With three_ = 30 and six_ = 60, an input of 20 gives gate 50 and product 1000, 100 gives
      // gate 60 and product 6000, and -40 gives gate 0. The product is in units of the scale
      // squared, which final_scale has to account for.
      int64_t gate = std::min(acc + three_, six_);
      if (gate < 0) gate = 0;
      acc = WrapMul(acc, gate);
    }
    // Zero goes with the negatives, as in ActSteps, where `above` needs a value greater than z.
    if (leaky_) return acc > 0 ? positive_(acc, 0, z_out_, 0) : negative_(acc, 0, z_out_, 0);
    return plain_(acc, 0, z_out_, 0);
  }

  // The same in the vectorisable form, or nothing where a requantiser has
  // no step.
  std::optional<ActSteps> Steps() const {
    const auto positive = positive_.Step(), negative = negative_.Step(), plain = plain_.Step();
    if (!positive || !negative || !plain) return std::nullopt;
    const bool clip = stage_ == ActStage::kClip;
    // Outside the clip stage the bounds are the int64 limits, so the unconditional min and max
    // change nothing. Without a slope, both sides get the plain step and the final comparison has
    // no effect.
    return ActSteps{clip ? 0 : std::numeric_limits<int64_t>::min(),
                    clip ? hi_ : std::numeric_limits<int64_t>::max(),
                    MaskOf(stage_ == ActStage::kHardSwish),
                    three_,
                    six_,
                    0,
                    z_out_,
                    leaky_ ? *positive : *plain,
                    leaky_ ? *negative : *plain};
  }

 private:
  ActStage stage_;
  int64_t z_out_;
  // Upper clip bound with the zero point already removed; read only in the clip stage.
  int64_t hi_;
  int64_t three_;
  int64_t six_;
  // Must stay declared before negative_, whose initialiser reads it: members are initialised in
  // declaration order.
  bool leaky_;
  HwRequantizer positive_;
  HwRequantizer negative_;
  HwRequantizer plain_;
};

// Everything an ActRegular derives from its record and quantisation values
// before its element loop.
struct RegularSetup {
  GeneralActivation activation;
  // Holds one entry per input scale; a lone entry serves all channels.
  std::vector<HwRequantizer> into_output;
};

// Reads no input or bias data, so it also works with the null pointers passed at construction.
RegularSetup SetUpActRegular(const ir::ActRegular& n, const ActRegularOperands& ops) {
  CheckActTypes(n);
  const ir::DataType out_dtype = n.output.type;
  const int32_t input_zero_point = ops.input_zero_point;
  // The element loops pass a literal 0 as the accumulator's zero point, so another value would be
  // ignored.
  RUVO_CHECK_INPUT(input_zero_point == 0, input_zero_point);
  const int64_t channels = ActChannels(n.input.shape, n.bias);
  CheckChannelScales(ops.input_scales, channels, "ActRegular input scale");
  CheckScale(ops.output_scale, "ActRegular output scale");
  const double sc_out = ops.output_scale;
  const int32_t output_zero_point = ops.output_zero_point;

  // A clip over the whole output type needs no stage, because the final store saturates anyway.
  const bool full = IsFullRange(out_dtype, n.clip_min, n.clip_max);
  const ActStage stage = ChooseActStage(!full, n.act_type, kGeneralActTypes);
  int32_t hi = 0;
  if (stage == ActStage::kClip) {
    // The clip stage's lower bound is fixed at 0, which comes out as the output zero point; that
    // equals clip_min only under this condition.
    RUVO_CHECK_INPUT(output_zero_point == n.clip_min, output_zero_point << ", " << n.clip_min);
    // The scale stays the same and only the zero point goes: clip_max 127 with zero point -128
    // gives 255.
    hi = static_cast<int32_t>(R(sc_out, sc_out)(n.clip_max, output_zero_point, 0, 0));
  }
  // At scale 0.1 and factor 1/6, input 100 (10.0) has product 6000; 6000 * 0.01 / 6 is 10.0 again.
  const double final_scale = n.act_type == kGeneralActTypes.hard_swish
                                 ? sc_out * n.scale_factor * sc_out
                                 : sc_out;
  return {GeneralActivation(stage, sc_out, sc_out, output_zero_point, hi, n.negative_slope,
                            final_scale),
          PerChannelRequantizers(sc_out, ops.input_scales, kWidth)};
}

struct ResidualSetup {
  GeneralActivation activation;
  std::vector<HwRequantizer> into_input1;
  HwRequantizer residual;
};

// Unlike ActRegular, the activation works in input1's scale, and its final requantisation also
// changes to the output scale.
ResidualSetup SetUpActResidual(const ir::ActResidual& n, const ActResidualOperands& ops) {
  CheckActTypes(n);
  CheckResidualShapes(n);
  const int64_t channels = ActChannels(n.input0.shape, n.bias0);
  CheckChannelScales(ops.input0_scales, channels, "ActResidual input0 scale");
  CheckScale(ops.input1_scale, "ActResidual input1 scale");
  CheckScale(ops.output_scale, "ActResidual output scale");
  const double sc1 = ops.input1_scale, sc_out = ops.output_scale;
  const int32_t z_out = ops.output_zero_point;

  const bool clipped = ResidualClipped(n.clip_min, n.clip_max);
  const ActStage stage = ChooseActStage(clipped, n.act_type, kGeneralActTypes);
  // The bound is given in output units: 120 at output scale 0.05 is 6.0, hence 60 at an input1
  // scale of 0.1.
  const auto hi = stage == ActStage::kClip
                      ? static_cast<int32_t>(R(sc1, sc_out)(n.clip_max, z_out, 0, 0))
                      : 0;
  const double final_scale =
      n.act_type == kGeneralActTypes.hard_swish ? sc1 * kOneSixth * sc1 : sc1;
  // Before the activation the residual joins in input1's scale; after it, in
  // the output scale.
  return {GeneralActivation(stage, sc1, sc_out, z_out, hi, n.nagative_slope, final_scale),
          PerChannelRequantizers(sc1, ops.input0_scales, kWidth),
          n.add_before_act ? R(sc1, sc1) : R(sc_out, sc1)};
}

}  // namespace

// Builds the set-up for its exceptions alone and drops it, so a check applies the same conditions
// as a run.
void CheckActRegular(const ir::ActRegular& node, const ActRegularOperands& ops) {
  SetUpActRegular(node, ops);
}

void EvaluateActRegular(void* output, const ir::ActRegular& n, const ActRegularOperands& ops) {
  EvaluateActRegularWith(output, n, ops, FastestActKernel());
}

void EvaluateActRegularWith(void* output, const ir::ActRegular& n, const ActRegularOperands& ops,
                        ActKernel kernel) {
  const RegularSetup setup = SetUpActRegular(n, ops);
  const bool per_channel = setup.into_output.size() > 1;
  // Tested here and not in the set-up, which has to accept null data.
  RUVO_CHECK(ops.input && ops.bias);
  const auto activation = setup.activation.Steps();
  const auto into = StepsOf(setup.into_output);
  // All steps must exist, otherwise even a request for a fast kernel falls back to the reference.
  if (kernel != ActKernel::kReference && activation && into) {
    StoreSaturated(output, n.output.type, n.input.shape, kernel, [&](uint64_t c) {
      return RegularPlane{ops.input, ops.bias[c], (*into)[per_channel ? c : 0], *activation};
    });
    return;
  }
  // The reference, also for a requantiser without a step: it refuses once applied.
  StoreSaturated(output, n.output.type, n.input.shape, kernel, [&](uint64_t c) {
    // The channel is captured by value because this functor outlives the call that received it as
    // a parameter.
    return [&, c](int64_t i) {
      const int64_t acc = Biased(ops.input[i], ops.bias[c]);
      return setup.activation(setup.into_output[per_channel ? c : 0](acc, 0, 0, 0));
    };
  });
}

void CheckActResidual(const ir::ActResidual& node, const ActResidualOperands& ops) {
  SetUpActResidual(node, ops);
}

void EvaluateActResidual(void* output, const ir::ActResidual& n, const ActResidualOperands& ops) {
  EvaluateActResidualWith(output, n, ops, FastestActKernel());
}

void EvaluateActResidualWith(void* output, const ir::ActResidual& n, const ActResidualOperands& ops,
                         ActKernel kernel) {
  const ResidualSetup setup = SetUpActResidual(n, ops);
  const int32_t z0 = ops.input0_zero_point, z1 = ops.input1_zero_point;
  const ir::DataType out_dtype = n.output.type;
  const bool per_channel = setup.into_input1.size() > 1;
  RUVO_CHECK(ops.input0 && ops.input1 && ops.bias0);
  const auto activation = setup.activation.Steps();
  const auto into = StepsOf(setup.into_input1);
  const auto residual = setup.residual.Step();
  if (kernel != ActKernel::kReference && activation && into && residual) {
    // The sign of the residual is settled once, outside the loops, which keeps a type test out of
    // each element.
    WithResidualBytes(ops.input1, out_dtype, [&](const auto* bytes) {
      using Byte = std::remove_const_t<std::remove_pointer_t<decltype(bytes)>>;
      StoreSaturated(output, out_dtype, n.input0.shape, kernel, [&](uint64_t c) {
        // The residual is moved to zero point 0, since the activation already adds the output's:
        // an activated 50 that includes zero point 10, plus a residual of 5, gives 55.
        return ResidualPlane<Byte>{ops.input0, bytes, ops.bias0[c], *residual, z1, 0,
                                   (*into)[per_channel ? c : 0], z0,
                                   MaskOf(n.add_before_act),
                                   *activation};
      });
    });
    return;
  }
  // The reference, also for a requantiser without a step: it refuses once applied.
  StoreSaturated(output, out_dtype, n.input0.shape, kernel, [&](uint64_t c) {
    return [&, c](int64_t i) {
      const int64_t res = setup.residual(ResidualByte(ops.input1, out_dtype, i), z1, 0, 0);
      int64_t acc =
          setup.into_input1[per_channel ? c : 0](Biased(ops.input0[i], ops.bias0[c]), z0, 0, 0);
      // The order matters: with equal scales, zero point 0 and a clip at 0, accumulator 20 and
      // residual -30 give 0 when added before, but -10 when added after, which an Int8 output
      // keeps.
      if (n.add_before_act) acc += res;
      acc = setup.activation(acc);
      return n.add_before_act ? acc : acc + res;
    };
  });
}

}  // namespace ruvo::execute::interpreter

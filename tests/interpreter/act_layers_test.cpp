#include "interpreter/act_layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "interpreter/act_layers_olvet1.h"
#include "support/refusal.h"

namespace ruvo::execute::interpreter {
namespace {

ir::Tensor T(ir::DataType type, std::vector<int32_t> dims) {
  int32_t size = 1;
  for (int32_t d : dims) size *= d;
  const auto rank = static_cast<int32_t>(dims.size());
  return {type, {std::move(dims), rank, size}, ""};
}

ir::ActRegular Regular(ir::DataType out, int32_t channels, int32_t width, int32_t clip_min,
                       int32_t clip_max, int32_t act_type) {
  ir::ActRegular n;
  n.input = T(ir::DataType::Int32, {1, channels, 1, width});
  n.bias = T(ir::DataType::Int32, {channels});
  n.output = T(out, {1, channels, 1, width});
  n.clip_min = clip_min;
  n.clip_max = clip_max;
  n.act_type = act_type;
  n.scale_factor = 1.0 / 6.0;
  return n;
}

template <typename Out>
std::vector<int> RunRegular(void (*layer)(void*, const ir::ActRegular&, const ActRegularOperands&),
                     const ir::ActRegular& n, const std::vector<int32_t>& acc,
                     const std::vector<int32_t>& bias, std::vector<double> in_scales,
                     double out_scale, int32_t z_out) {
  std::vector<Out> out(acc.size());
  layer(out.data(), n, {acc.data(), bias.data(), std::move(in_scales), 0, out_scale, z_out});
  return {out.begin(), out.end()};
}

TEST(ActRegular, HardSwishDiffersBetweenTheTwoActUnits) {
  // Scales 0.01 in and out, accumulator 250 (2.5). General unit: three and six
  // clamp to 255, so 250 * min(505, 255) = 63750, times 0.01 / 6: 106.25 -> 106.
  // olvet1: three = 300, six = 600, 250 * 550 = 137500, times 0.01 / 6: 229.17 -> 229.
  const float sc = 0.01f;
  const auto general = RunRegular<uint8_t>(EvaluateActRegular, Regular(ir::DataType::UInt8, 1, 1, 0, 255, 7),
                                    {250}, {0}, {sc}, sc, 0);
  const auto olvet1 = RunRegular<uint8_t>(EvaluateActRegularOlvet1,
                                   Regular(ir::DataType::UInt8, 1, 1, 0, 255, 1), {250}, {0}, {sc},
                                   sc, 0);
  EXPECT_EQ(general, std::vector<int>{106});
  EXPECT_EQ(olvet1, std::vector<int>{229});
}

TEST(ActRegular, ClipInBothForms) {
  // Accumulators + bias 3 = -7, 10, 153, 304 in scale 0.5, output scale 1,
  // clip to [0, 100]. General: halved first (-3.5 -> -3, 76.5 -> 77, 152),
  // then clipped. olvet1: clipped to [0, 200] in the accumulator scale, then
  // halved. Both give 0, 5, 77, 100.
  const std::vector<int32_t> acc = {-10, 7, 150, 301};
  const std::vector<int> want = {0, 5, 77, 100};
  EXPECT_EQ(RunRegular<uint8_t>(EvaluateActRegular, Regular(ir::DataType::UInt8, 1, 4, 0, 100, 2), acc,
                         {3}, {0.5}, 1.0, 0),
            want);
  EXPECT_EQ(RunRegular<uint8_t>(EvaluateActRegularOlvet1, Regular(ir::DataType::UInt8, 1, 4, 0, 100, 0),
                         acc, {3}, {0.5}, 1.0, 0),
            want);
}

TEST(ActRegular, RoundsHalvesUpAndLeaksPerChannel) {
  // Channel 0 (scale 0.5 into 1.0): 5 -> 2.5 -> 3 and -5 -> -2.5 -> -2, where
  // the host's Requantize would give 2 and -2. Channel 1 (scale 1): a slope of
  // 0.1 turns -50 into -5 and keeps 40; the slope applies on channel 0 too.
  auto n = Regular(ir::DataType::Int8, 2, 2, -128, 127, 2);
  EXPECT_EQ(RunRegular<int8_t>(EvaluateActRegular, n, {5, -5, -50, 40}, {0, 0}, {0.5, 1.0}, 1.0, 0),
            (std::vector<int>{3, -2, -50, 40}));
  n.negative_slope = 0.1;
  EXPECT_EQ(RunRegular<int8_t>(EvaluateActRegular, n, {5, -5, -50, 40}, {0, 0}, {0.5, 1.0}, 1.0, 0),
            (std::vector<int>{3, 0, -5, 40}));
}

TEST(ActRegular, AddsTheBiasBeyondTheInt32Limits) {
  // A bias the quantizer saturated at the int32 limits, plus accumulators of
  // its sign: 2^31 + 99 and -2^31 - 101 saturate, as the act unit adds in
  // full width; a 32-bit sum would turn round to the other end.
  const int32_t top = std::numeric_limits<int32_t>::max(), bottom = std::numeric_limits<int32_t>::min();
  for (const auto layer : {EvaluateActRegular, EvaluateActRegularOlvet1}) {
    EXPECT_EQ(RunRegular<int8_t>(layer, Regular(ir::DataType::Int8, 2, 1, -128, 127, 5), {100, -101}, {top, bottom},
                                 {1.0}, 1.0, 0),
              (std::vector<int>{127, -128}));
  }
}

TEST(ActRegular, Olvet1HardSwishShiftsAreUndoneAtTheEnd) {
  // Input scale 0.3f: three = round(9.9999996) = 10, six = 20. H_Swish of 2^27
  // gives 20 * 2^25 with 2 shifts; the final scale (0.3^2 / 6) / 2^18 with the
  // shifts restored gives 20 * 2^27 * 0.015000001 / 262144 = 153.6 -> 154.
  EXPECT_EQ(RunRegular<uint8_t>(EvaluateActRegularOlvet1, Regular(ir::DataType::UInt8, 1, 1, 0, 255, 1),
                         {1 << 27}, {0}, {0.3f}, 262144.0, 0),
            std::vector<int>{154});
}

ir::ActResidual Residual(ir::DataType out, ir::DataType in1, bool add_before_act,
                         int32_t act_type) {
  ir::ActResidual n;
  n.input0 = T(ir::DataType::Int32, {1, 1, 1, 1});
  n.input1 = T(in1, {1, 1, 1, 1});
  n.bias0 = T(ir::DataType::Int32, {1});
  n.output = T(out, {1, 1, 1, 1});
  n.add_before_act = add_before_act;
  n.act_type = act_type;
  return n;
}

template <typename Out>
int RunResidual(void (*layer)(void*, const ir::ActResidual&, const ActResidualOperands&),
                const ir::ActResidual& n, int32_t acc, uint8_t residual, double sc0, double sc1,
                int32_t z1, double sc_out, int32_t z_out) {
  const int32_t bias = 0;
  Out out = 0;
  layer(&out, n, {&acc, &residual, &bias, {sc0}, 0, sc1, z1, sc_out, z_out});
  return out;
}

TEST(ActResidual, WhereTheResidualJoins) {
  // acc 600 in scale 0.5, residual 31 with zero point 10 in scale 1, output
  // scale 2 with zero point 5, no activation.
  // General, before: acc 300 saturates to 255 in 9 bits, + 21 = 276, halved 138, + 5 = 143.
  // General, after: 255 halved 127.5 -> 128, + 5, + 10.5 -> 11 = 144.
  // olvet1, before: 600 + 21 * 2 = 642, quartered 160.5 -> 161, + 5 = 166.
  // olvet1, after: 600 quartered 150, + 5, + 11 = 166.
  using ir::DataType;
  const auto run = [](auto layer, bool before, int32_t act) {
    return RunResidual<uint8_t>(layer, Residual(DataType::UInt8, DataType::UInt8, before, act),
                                600, 31, 0.5, 1.0, 10, 2.0, 5);
  };
  EXPECT_EQ(run(EvaluateActResidual, true, 2), 143);
  EXPECT_EQ(run(EvaluateActResidual, false, 2), 144);
  EXPECT_EQ(run(EvaluateActResidualOlvet1, true, 0), 166);
  EXPECT_EQ(run(EvaluateActResidualOlvet1, false, 0), 166);
}

TEST(ActResidual, OutputTypeDecidesTheResidualSign) {
  // A UInt8 residual byte 255 under an Int8 output reads as -1: 10 - 1 = 9.
  const auto n = Residual(ir::DataType::Int8, ir::DataType::UInt8, false, 2);
  EXPECT_EQ(RunResidual<int8_t>(EvaluateActResidual, n, 10, 255, 1.0, 1.0, 0, 1.0, 0), 9);
  EXPECT_EQ(RunResidual<int8_t>(EvaluateActResidualOlvet1, n, 10, 255, 1.0, 1.0, 0, 1.0, 0), 9);
}

TEST(ActResidual, ClipsIntoInput1ScaleWithoutZeroPointCheck) {
  // Clip [3, 50] with output zero point 3 (no check here): general hi =
  // R(50, 3, 0, sc1 = 1, sc_out = 1) = 47, so 100 -> 47 -> 47 + 3 = 50.
  auto n = Residual(ir::DataType::UInt8, ir::DataType::UInt8, true, 2);
  n.clip_min = 3;
  n.clip_max = 50;
  EXPECT_EQ(RunResidual<uint8_t>(EvaluateActResidual, n, 100, 0, 1.0, 1.0, 0, 1.0, 3), 50);
}

// A draw in [lo, hi] from the seeded engine.
int32_t Draw(std::mt19937_64& rng, int32_t lo, int32_t hi) {
  return lo + static_cast<int32_t>(rng() % static_cast<uint64_t>(int64_t{hi} - lo + 1));
}

// A scale between 2^-12 and 2^3, or `like` one time in four (equal scales
// skip the multiplier).
double DrawScale(std::mt19937_64& rng, double like) {
  if (rng() % 4 == 0) return like;
  return std::ldexp(1.0 + Draw(rng, 0, 999) / 1000.0, Draw(rng, -12, 2));
}

// Accumulators mostly of a few thousand, some at the int32 limits.
int32_t DrawAccumulator(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return std::numeric_limits<int32_t>::min() + Draw(rng, 0, 3);
    case 1: return std::numeric_limits<int32_t>::max() - Draw(rng, 0, 3);
    case 2: return Draw(rng, -4000000, 4000000);
    default: return Draw(rng, -3000, 3000);
  }
}

std::vector<int32_t> DrawAccumulators(std::mt19937_64& rng, size_t n) {
  std::vector<int32_t> v(n);
  for (auto& x : v) x = DrawAccumulator(rng);
  return v;
}

struct Draws {
  ir::DataType out;
  int32_t channels;
  std::vector<int32_t> dims;
  int32_t z_out;
  std::vector<double> scales;
  double out_scale;
};

// Shape, output type and zero point, per-channel or shared input scales.
// Planes up to 3 x 70 reach the vector loops' bodies and their tails.
Draws DrawCommon(std::mt19937_64& rng) {
  Draws d;
  d.out = rng() % 2 ? ir::DataType::UInt8 : ir::DataType::Int8;
  d.channels = Draw(rng, 1, 5);
  d.dims = {Draw(rng, 1, 2), d.channels, Draw(rng, 1, 3), Draw(rng, 1, 70)};
  d.z_out = d.out == ir::DataType::UInt8 ? Draw(rng, 0, 255) : Draw(rng, -128, 127);
  d.out_scale = DrawScale(rng, 0.05);
  const int32_t n_scales = rng() % 3 == 0 ? 1 : d.channels;
  for (int32_t c = 0; c < n_scales; ++c) d.scales.push_back(DrawScale(rng, d.out_scale));
  return d;
}

// The act-type codes of either unit: clip, hard-swish, another.
int32_t DrawActType(std::mt19937_64& rng, bool olvet1) {
  const int32_t codes[] = {olvet1 ? 0 : 2, olvet1 ? 1 : 7, 5};
  return codes[rng() % 3];
}

// The output bytes of one run, or the refusal's text.
template <typename F>
std::string Outcome(F&& run, size_t bytes) {
  std::vector<uint8_t> out(bytes, 0xAB);
  try {
    run(out.data());
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
  return {out.begin(), out.end()};
}

using RegularFn = void (*)(void*, const ir::ActRegular&, const ActRegularOperands&, ActKernel);
using ResidualFn = void (*)(void*, const ir::ActResidual&, const ActResidualOperands&, ActKernel);

TEST(ActLayers, EveryKernelGivesTheReferenceBytesOnRandomRecords) {
  std::mt19937_64 rng(5489);
  const auto kernels = AvailableActKernels();
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const bool olvet1 = round % 2 != 0;
    Draws d = DrawCommon(rng);
    const size_t size = static_cast<size_t>(d.dims[0]) * d.channels * d.dims[2] * d.dims[3];
    const auto acc = DrawAccumulators(rng, size);
    std::vector<int32_t> bias(d.channels);
    for (auto& b : bias) b = rng() % 16 == 0 ? DrawAccumulator(rng) : Draw(rng, -2000, 2000);
    const int32_t act_type = DrawActType(rng, olvet1);
    const double slope = rng() % 2 ? 0.0 : 0.25;
    const bool full = rng() % 3 == 0;
    const int32_t type_max = d.out == ir::DataType::UInt8 ? 255 : 127;
    const int32_t clip_max = full ? type_max : std::min(type_max, d.z_out + Draw(rng, 0, 90));
    if (round % 4 < 2) {
      ir::ActRegular n;
      n.input = T(ir::DataType::Int32, d.dims);
      n.bias = T(ir::DataType::Int32, {d.channels});
      n.output = T(d.out, d.dims);
      n.clip_min = full ? (d.out == ir::DataType::UInt8 ? 0 : -128) : d.z_out;
      n.clip_max = clip_max;
      n.act_type = act_type;
      n.negative_slope = slope;
      n.scale_factor = 1.0 / 6.0;
      const ActRegularOperands ops{acc.data(), bias.data(), d.scales, 0, d.out_scale, d.z_out};
      const RegularFn layer = olvet1 ? EvaluateActRegularOlvet1With : EvaluateActRegularWith;
      const auto run = [&](ActKernel k) {
        return Outcome([&](void* out) { layer(out, n, ops, k); }, size);
      };
      const std::string want = run(ActKernel::kReference);
      for (const ActKernel k : kernels) EXPECT_EQ(run(k), want) << "kernel " << static_cast<int>(k);
    } else {
      ir::ActResidual n;
      n.input0 = T(ir::DataType::Int32, d.dims);
      n.input1 = T(rng() % 2 ? ir::DataType::UInt8 : ir::DataType::Int8, d.dims);
      n.bias0 = T(ir::DataType::Int32, {d.channels});
      n.output = T(d.out, d.dims);
      // (0, 0) is no clip at all.
      n.clip_min = full ? 0 : d.z_out;
      n.clip_max = full ? 0 : clip_max;
      n.act_type = act_type;
      n.nagative_slope = slope;
      n.add_before_act = rng() % 2 == 0;
      std::vector<uint8_t> residual(size);
      for (auto& r : residual) r = static_cast<uint8_t>(rng());
      const double sc1 = DrawScale(rng, d.out_scale);
      const ActResidualOperands ops{acc.data(),        residual.data(), bias.data(),
                                    d.scales,          Draw(rng, -60, 60), sc1,
                                    Draw(rng, -20, 20) + (n.input1.type == ir::DataType::UInt8 ? 128 : 0),
                                    d.out_scale,       d.z_out};
      const ResidualFn layer = olvet1 ? EvaluateActResidualOlvet1With : EvaluateActResidualWith;
      const auto run = [&](ActKernel k) {
        return Outcome([&](void* out) { layer(out, n, ops, k); }, size);
      };
      const std::string want = run(ActKernel::kReference);
      for (const ActKernel k : kernels) EXPECT_EQ(run(k), want) << "kernel " << static_cast<int>(k);
    }
  }
}

// The team shares the elements out in runs that cut across planes (small
// planes), cover one each or straddle two (planes longer than a run): every
// element still gets its own channel's bias. Scales 1 keep acc + bias.
TEST(ActRegular, EveryElementGetsItsChannelAcrossTheTeam) {
  struct Case {
    int32_t batch, channels, height, width;
  };
  const Case cases[] = {{2, 400, 7, 7}, {2, 3, 70, 70}, {1, 20000, 1, 1}, {1, 5, 64, 64}};
  const int threads = omp_get_max_threads();
  omp_set_num_threads(4);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << "x" << c.channels << "x" << c.height << "x"
                                      << c.width);
    const std::vector<int32_t> dims = {c.batch, c.channels, c.height, c.width};
    ir::ActRegular n;
    n.input = T(ir::DataType::Int32, dims);
    n.bias = T(ir::DataType::Int32, {c.channels});
    n.output = T(ir::DataType::Int8, dims);
    n.clip_min = -128;
    n.clip_max = 127;
    n.act_type = 2;
    const size_t size = static_cast<size_t>(n.input.shape.size);
    const int64_t plane = int64_t{c.height} * c.width;
    std::vector<int32_t> acc(size), bias(static_cast<size_t>(c.channels));
    for (size_t i = 0; i < size; ++i) acc[i] = static_cast<int32_t>(i % 101) - 50;
    for (int32_t ch = 0; ch < c.channels; ++ch) bias[ch] = ch % 51 - 25;
    std::vector<int8_t> want(size);
    for (size_t i = 0; i < size; ++i) {
      want[i] = static_cast<int8_t>(acc[i] + bias[(static_cast<int64_t>(i) / plane) % c.channels]);
    }
    const ActRegularOperands ops{acc.data(), bias.data(), {1.0}, 0, 1.0, 0};
    for (const ActKernel k : AvailableActKernels()) {
      std::vector<int8_t> out(size, 99);
      EvaluateActRegularWith(out.data(), n, ops, k);
      EXPECT_EQ(out, want) << "kernel " << static_cast<int>(k);
    }
  }
  omp_set_num_threads(threads);
}

TEST(ActLayersDeathTest, RefusesBadRecordsAndScales) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int32_t> acc = {1}, bias = {0};
  uint8_t out = 0;
  const auto clip = Regular(ir::DataType::UInt8, 1, 1, 2, 100, 2);
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { EvaluateActRegular(&out, clip, {acc.data(), bias.data(), {1.0}, 0, 1.0, 0}); }),
              ::testing::ContainsRegex("output_zero_point == n.clip_min"));
  const auto plain = Regular(ir::DataType::UInt8, 1, 1, 0, 255, 2);
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { EvaluateActRegular(&out, plain, {acc.data(), bias.data(), {1.0}, 4, 1.0, 0}); }),
              ::testing::ContainsRegex("input_zero_point == 0"));
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { EvaluateActRegularOlvet1(&out, plain, {acc.data(), bias.data(), {0.0}, 0, 1.0, 0}); }),
              ::testing::ContainsRegex("input scale must be finite and positive"));
  const auto three_channels = Regular(ir::DataType::UInt8, 3, 1, 0, 255, 2);
  const std::vector<int32_t> three = {0, 0, 0};
  uint8_t outs[3];
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { EvaluateActRegular(outs, three_channels,
                                  {three.data(), three.data(), {1.0, 1.0}, 0, 1.0, 0}); }),
              ::testing::ContainsRegex("one value or one per channel \\(3\\), got 2"));
}

}  // namespace
}  // namespace ruvo::execute::interpreter

#include "interpreter/act_layers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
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

/*
 * Checks the byte records computed for activation layers, in a plain and an Olvet1 form for both
 * regular and residual layers. A spec of operand values is turned into a graph of constants and a
 * matching layer node, and the code under test finds the constants through Relations by tensor id.
 * A record consists of groups, one per set of lanes, with the bias first, then an optional
 * activation section, the scaling ratios and an optional leaky section. Tests compare slices of
 * these bytes and the accompanying fields, and later ones check the refusals.
 */
#include "virtual/params/act_params.h"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex_bytes.h"
#include "support/layer_params_fixture.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ruvo::testing::Hex;
using testing::ParamArch;
using testing::T;

// One act layer "y" over a 4-lane accumulator "acc" and its constants.
struct ActSpec {
  // The defaults describe a layer with nothing extra: the clip covers the whole UInt8 range and
  // the slope is 0, so a regular layer gets neither an activation nor a leaky section. Tests
  // change just the fields they are about.
  std::vector<int32_t> bias = {0, 0, 0, 0};
  std::vector<float> isc = {0.5f, 0.5f, 0.5f, 0.5f};  // input0's for ActResidual
  int32_t izp = 0;
  float i1sc = 0.5f;
  int32_t i1zp = 0;
  float osc = 0.25f;
  int32_t ozp = 0;
  DataType out = DataType::UInt8;
  int32_t clip_min = 0;
  int32_t clip_max = 255;
  double slope = 0.0;
  int32_t act_type = 2;
  double scale_factor = 1.0 / 6.0;
  bool add_before_act = false;
  int32_t channels = 4;
};

// The ids used here must match those in Regular and Residual, since a constant is found by name.
// The bias goes in first, and a later test relies on that when it replaces the front node.
InternalGraph Constants(const ActSpec& s) {
  InternalGraph g;
  // Shapes follow the vector lengths, so a test can give too few or too many values and still have
  // a consistent tensor.
  g.operators.emplace_back(ir::Int32VecConstant{s.bias, T("b", {static_cast<int32_t>(s.bias.size())}, DataType::Int32)});
  g.operators.emplace_back(ir::FloatVecConstant{s.isc, T("isc", {static_cast<int32_t>(s.isc.size())}, DataType::Float32)});
  g.operators.push_back(testing::ZeroPoint("izp", s.izp));
  g.operators.push_back(testing::Scale("i1sc", s.i1sc));
  g.operators.push_back(testing::ZeroPoint("i1zp", s.i1zp));
  g.operators.push_back(testing::Scale("osc", s.osc));
  g.operators.push_back(testing::ZeroPoint("ozp", s.ozp));
  return g;
}

// The accumulator and the output take their channels from the spec, independently of the bias
// length, which allows a mismatch between the two.
ir::ActRegular Regular(const ActSpec& s) {
  return ir::ActRegular{T("acc", {1, s.channels, 4, 4}, DataType::Int32),
                        T("b", {static_cast<int32_t>(s.bias.size())}, DataType::Int32),
                        testing::ScaleT("isc"), testing::ZeroPointT("izp"), testing::ScaleT("osc"),
                        testing::ZeroPointT("ozp"), T("y", {1, s.channels, 4, 4}, s.out), s.clip_min, s.clip_max,
                        s.slope, s.act_type, s.scale_factor};
}

// The spec's isc and izp describe the accumulator input here, while i1sc and i1zp belong to the
// second input "res".
ir::ActResidual Residual(const ActSpec& s) {
  return ir::ActResidual{T("acc", {1, s.channels, 4, 4}, DataType::Int32),
                         T("res", {1, s.channels, 4, 4}, s.out),
                         T("b", {static_cast<int32_t>(s.bias.size())}, DataType::Int32),
                         testing::ScaleT("isc"), testing::ZeroPointT("izp"), testing::ScaleT("i1sc"),
                         testing::ZeroPointT("i1zp"), testing::ScaleT("osc"), testing::ZeroPointT("ozp"),
                         T("y", {1, s.channels, 4, 4}, s.out), s.clip_min, s.clip_max, s.slope,
                         s.add_before_act, s.act_type};
}

// This helper and the three after it build layer and constants from the same spec, so the two
// cannot drift apart within a call.
ActRegParameters PlainRegular(const ActSpec& s, const vyn::Arch& arch = ParamArch(4)) {
  return ComputeActRegularParameters(Regular(s), Relations(Constants(s)), arch);
}
ActRegParameters Olvet1Regular(const ActSpec& s) {
  return ComputeActRegularOlvet1Parameters(Regular(s), Relations(Constants(s)), ParamArch(4));
}
ActResParameters PlainResidual(const ActSpec& s) {
  return ComputeActResidualParameters(Residual(s), Relations(Constants(s)), ParamArch(4));
}
ActResParameters Olvet1Residual(const ActSpec& s) {
  return ComputeActResidualOlvet1Parameters(Residual(s), Relations(Constants(s)), ParamArch(4));
}

// Bytes [from, from + n) of the record.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t from, size_t n) {
  // A record that is too short is reported and yields an empty vector, so the caller's comparison
  // fails instead of reading past the end.
  EXPECT_LE(from + n, data.size());
  if (from + n > data.size()) return {};
  return {data.begin() + from, data.begin() + from + n};
}

// A lane-constant 32-bit value and a lane-constant stage, as 4 lanes of planes.
const char* kRatioOne = "00000000 00000000 00000000 02020202 01010101";
// These are five planes of 4 bytes, one byte per lane, hence the 20 bytes of a ratio section. The
// three constants share the value planes and differ in the last plane, the stage.
const char* kRatioTwo = "00000000 00000000 00000000 02020202 02020202";
const char* kRatioHalf = "00000000 00000000 00000000 02020202 00000000";

TEST(ActParameters, GroupByteSizesFollowTheRows) {
  struct Case {
    const char* name;
    int32_t (*size)(const vyn::Arch&, bool, bool);
    int32_t none, act, leaky, both;
  };
  // The sizes are planes times 32 lanes. A plain regular group has 4 bias planes and two ratios of
  // 5, so 14 x 32 = 448. An activation section adds 8 planes, or 256 bytes, and a leaky section
  // adds 5, or 160. Residual groups have one ratio more than regular ones, and Olvet1 groups one
  // ratio fewer than their plain counterparts.
  const Case cases[] = {
      {"regular", ActRegularParamsByteSize, 448, 704, 608, 864},
      {"residual", ActResidualParamsByteSize, 608, 864, 768, 1024},
      {"regular olvet1", ActRegularParamsByteSizeOlvet1, 288, 544, 448, 704},
      {"residual olvet1", ActResidualParamsByteSizeOlvet1, 448, 704, 608, 864},
  };
  const vyn::Arch arch = ParamArch(32);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.size(arch, false, false), c.none);
    EXPECT_EQ(c.size(arch, true, false), c.act);
    EXPECT_EQ(c.size(arch, false, true), c.leaky);
    EXPECT_EQ(c.size(arch, true, true), c.both);
  }
}

TEST(ActParameters, PlainRegularGolden) {
  ActSpec s;
  // The values are picked to tell the byte planes apart: 256 has its one set byte in the second
  // plane, and -1 shows the sign reaching the upper planes.
  s.bias = {1, 256, -1, 0};
  s.ozp = 3;
  const ActRegParameters p = PlainRegular(s);
  // The bias is stored plane by plane, lowest byte first, so the first four bytes are the low
  // bytes of the four lanes. The output zero point 3 does not appear in the bytes; it is kept in
  // the impl fields.
  EXPECT_EQ(p.data, Hex("01 00 FF 00  00 01 FF 00  00 00 FF 00  00 00 FF 00"
                        "00000000 00000000 00000000 02020202 01010101"
                        "00000000 00000000 00000000 02020202 02020202"));
  EXPECT_EQ(p.activation_type, 0);
  EXPECT_EQ(p.offset, 0);
  ASSERT_EQ(p.impl.index(), 0u);
  const ActRegImpl& impl = std::get<ActRegImpl>(p.impl);
  EXPECT_EQ(impl.req_size, 20);
  EXPECT_EQ(impl.output0_zp, 3);
  // With 4 lanes, 16 bias bytes and two ratios of 20 make 56.
  EXPECT_EQ(impl.group_size, 56);
  EXPECT_EQ(impl.bias_size, 16);
  EXPECT_EQ(impl.act_size, 0);
  EXPECT_EQ(impl.leaky_size, 0);
  EXPECT_FALSE(impl.act_enable);
  EXPECT_FALSE(impl.leaky_enable);
  EXPECT_TRUE(impl.bias_enable && impl.req0_enable && impl.req1_enable);
}

TEST(ActParameters, PlainRegularActivationAndLeakySections) {
  // Expected sections as hex; "" leaves a section unchecked.
  struct Case {
    const char* name;
    ActSpec spec;
    int32_t group_size, activation_type;
    bool act_enable, leaky_enable;
    const char* act;
    const char* stage0;
    const char* leaky;
  };
  // Starts from the defaults and applies the change, so a table row shows just what differs from
  // the plain layer.
  const auto spec = [](std::function<void(ActSpec&)> f) {
    ActSpec s;
    f(s);
    return s;
  };
  // Clip bounds are taken relative to the output zero point: 100 - 3 = 97 is hex 61, while 100 +
  // 200 = 300 saturates to 255, the top of the signed 9-bit range. Hard swish stores 6 / scale and
  // 3 / scale, so scale 0.05 gives 120 and 60, and scale 0.01 would give 600 and 300 and saturates
  // twice. A nonzero slope sets the activation type to 8 even though the spec asks for 7.
  const Case cases[] = {
      {"Int8 full range", spec([](ActSpec& s) { s.out = DataType::Int8, s.clip_min = -128, s.clip_max = 127; }),
       56, 0, false, false, "", kRatioOne, ""},
      {"Int8 clip to 100",
       spec([](ActSpec& s) { s.out = DataType::Int8, s.clip_min = -128, s.clip_max = 100, s.ozp = 3; }), 88, 2,
       true, false, "61616161 00000000 00000000 00000000  00000000 00000000 00000000 00000000", kRatioOne, ""},
      {"clip bound saturates to 9 bits",
       spec([](ActSpec& s) { s.out = DataType::Int8, s.clip_min = -128, s.clip_max = 100, s.ozp = -200; }),
       88, 2, true, false, "FFFFFFFF 00000000 00000000 00000000  00000000 00000000 00000000 00000000", "", ""},
      {"hard swish at scale 0.05", spec([](ActSpec& s) { s.act_type = 7, s.osc = 0.05f; }), 88, 7, true, false,
       "78787878 00000000 00000000 00000000  3C3C3C3C 00000000 00000000 00000000", "", ""},
      {"hard swish saturates at scale 0.01", spec([](ActSpec& s) { s.act_type = 7, s.osc = 0.01f; }), 88, 7,
       true, false, "FFFFFFFF 00000000 00000000 00000000  FFFFFFFF 00000000 00000000 00000000", "", ""},
      {"hard swish stage 0 at scale 0.25", spec([](ActSpec& s) { s.act_type = 7; }), 88, 7, true, false, "",
       "ABABABAB AAAAAAAA AAAAAAAA 02020202 FCFCFCFC", ""},
      {"negative slope 0.1", spec([](ActSpec& s) { s.slope = 0.1, s.act_type = 7; }), 108, 8, true, true, "", "",
       "33333333 33333333 33333333 03030303 FDFDFDFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActRegParameters p = PlainRegular(c.spec);
    const ActRegImpl& impl = std::get<ActRegImpl>(p.impl);
    EXPECT_EQ(impl.group_size, c.group_size);
    EXPECT_EQ(p.data.size(), static_cast<size_t>(c.group_size));
    EXPECT_EQ(p.activation_type, c.activation_type);
    EXPECT_EQ(impl.act_enable, c.act_enable);
    EXPECT_EQ(impl.act_size, c.act_enable ? 32 : 0);
    EXPECT_EQ(impl.leaky_enable, c.leaky_enable);
    EXPECT_EQ(impl.leaky_size, c.leaky_enable ? 20 : 0);
    if (*c.act != '\0') {
      EXPECT_EQ(Slice(p.data, 16, 32), Hex(c.act));
    }
    if (*c.stage0 != '\0') {
      // The activation section sits between bias and ratios, so the first ratio moves from byte 16
      // to byte 48 when it is present.
      EXPECT_EQ(Slice(p.data, c.act_enable ? 48 : 16, 20), Hex(c.stage0));
    }
    if (*c.leaky != '\0') {
      // The leaky section closes the group, and with a single group that is also the end of the
      // record.
      EXPECT_EQ(Slice(p.data, p.data.size() - 20, 20), Hex(c.leaky));
    }
  }
}

TEST(ActParameters, EveryGroupGetsItsOwnCopyOfTheLayout) {
  ActSpec s;
  // Eight bias values on 4 lanes make two groups of 56 bytes, 112 in total.
  s.bias = {1, 2, 3, 4, 5, 6, 7, 8};
  s.isc = std::vector<float>(8, 0.5f);
  s.channels = 8;
  const ActRegParameters p = PlainRegular(s);
  ASSERT_EQ(p.data.size(), 112u);
  EXPECT_EQ(Slice(p.data, 0, 4), Hex("01020304"));
  EXPECT_EQ(Slice(p.data, 56, 4), Hex("05060708"));
  // Byte 92 is 56 + 16 + 20: past the first group, then the second group's bias and first ratio.
  EXPECT_EQ(Slice(p.data, 92, 20), Hex(kRatioTwo));
}

TEST(ActParameters, PlainResidualStagesAndActivation) {
  ActSpec s;
  // The scales are now 0.25 for input 0, 0.5 for input 1 and 0.25 for the output, so the ratios
  // checked below can be told apart.
  s.isc = {0.25f, 0.25f, 0.25f, 0.25f};
  s.izp = 4;
  s.i1zp = 6;
  s.ozp = 3;
  s.out = DataType::Int8;
  s.clip_min = -128;
  s.clip_max = 100;
  s.slope = 0.1;
  const ActResParameters p = PlainResidual(s);
  const ActResImpl& impl = std::get<ActResImpl>(p.impl);
  EXPECT_EQ(impl.group_size, 128);
  EXPECT_EQ(p.activation_type, 8);
  // The zero points are shifted by one place: izp ends up in input1_zp and i1zp in input2_zp,
  // while input0_zp stays 0.
  EXPECT_EQ(impl.input0_zp, 0);
  EXPECT_EQ(impl.output0_zp, 3);
  EXPECT_EQ(impl.input1_zp, 4);
  EXPECT_EQ(impl.input2_zp, 6);
  EXPECT_EQ(impl.output1_zp, 0);
  EXPECT_EQ(impl.output2_zp, 0);
  EXPECT_EQ(impl.req0_size, 20);
  EXPECT_EQ(impl.req1_size, 20);
  EXPECT_EQ(impl.leaky_size, 20);
  // (100 - 3) * 0.25 / 0.5 = 48.5, rounded up.
  EXPECT_EQ(Slice(p.data, 16, 32), Hex("31313131 00000000 00000000 00000000  00000000 00000000 00000000 00000000"));
  EXPECT_EQ(Slice(p.data, 48, 20), Hex(kRatioTwo));   // i1sc / osc
  EXPECT_EQ(Slice(p.data, 68, 20), Hex(kRatioHalf));  // i0sc / i1sc
  EXPECT_EQ(Slice(p.data, 88, 20), Hex(kRatioTwo));   // i1sc / osc
  // 0.5 * 0.1 / 0.25 = 0.2
  EXPECT_EQ(Slice(p.data, 108, 20), Hex("33333333 33333333 33333333 03030303 FEFEFEFE"));

  // Adding before the activation changes the third ratio from 2 to 1 and leaves it at the same
  // place in the record.
  s.add_before_act = true;
  EXPECT_EQ(Slice(PlainResidual(s).data, 88, 20), Hex(kRatioOne));
}

TEST(ActParameters, ResidualKeepsTheActivationUnlessTheClipIsEmpty) {
  ActSpec s;
  s.out = DataType::Int8;
  s.clip_min = -128;
  s.clip_max = 127;
  // A full Int8 range makes a regular layer drop its activation section, but a residual layer
  // keeps it.
  EXPECT_TRUE(std::get<ActResImpl>(PlainResidual(s).impl).act_enable);
  EXPECT_EQ(PlainResidual(s).activation_type, 2);
  // Equal bounds of 0 mark the clip as empty. The group then shrinks to 16 + 3 x 20 = 76 bytes.
  s.clip_min = s.clip_max = 0;
  const ActResParameters none = PlainResidual(s);
  EXPECT_FALSE(std::get<ActResImpl>(none.impl).act_enable);
  EXPECT_EQ(none.data.size(), 76u);
  EXPECT_EQ(none.activation_type, 0);
  // Hard swish needs its constants whatever the clip says, so the section returns even with the
  // empty clip.
  s.act_type = 7;
  EXPECT_TRUE(std::get<ActResImpl>(PlainResidual(s).impl).act_enable);
}

TEST(ActParameters, Olvet1RegularWorksPerLane) {
  ActSpec s;
  // Alternating scales make neighbouring lanes differ, so a value computed once and copied to all
  // lanes would show up.
  s.isc = {0.5f, 0.25f, 0.5f, 0.25f};
  s.izp = 5;
  s.clip_max = 100;
  s.act_type = 0;
  const ActRegParameters clip = Olvet1Regular(s);
  ASSERT_EQ(clip.impl.index(), 1u);
  const ActRegOlvet1Impl& impl = std::get<ActRegOlvet1Impl>(clip.impl);
  // A single ratio follows the activation section here: 16 + 32 + 20 = 68 bytes.
  EXPECT_EQ(impl.group_size, 68);
  EXPECT_EQ(impl.input_zp, 5);
  EXPECT_EQ(impl.output_zp, 0);
  EXPECT_EQ(clip.activation_type, 0);
  // 100 moved into each lane's input scale, plus the input zero point: 55 and 105.
  EXPECT_EQ(Slice(clip.data, 16, 32), Hex("37693769 00000000 00000000 00000000  00000000 00000000 00000000 00000000"));
  // isc / osc: 2 and 1.
  EXPECT_EQ(Slice(clip.data, 48, 20), Hex("00000000 00000000 00000000 02020202 02010201"));

  s.act_type = 1;
  const ActRegParameters swish = Olvet1Regular(s);
  EXPECT_EQ(swish.activation_type, 1);
  // round(5 + 6 / isc) and round(5 + 3 / isc).
  EXPECT_EQ(Slice(swish.data, 16, 32), Hex("111D111D 00000000 00000000 00000000  0B110B11 00000000 00000000 00000000"));
  // isc * (isc / 6) / osc: 1/6 and 1/24.
  EXPECT_EQ(Slice(swish.data, 48, 20), Hex("ABABABAB AAAAAAAA AAAAAAAA 02020202 FEFCFEFC"));

  // Dividing 6 or 3 by so small a scale goes far beyond 32 bits. The values stop at the largest
  // signed 32-bit number, unlike the 9-bit limit of the plain form.
  s.isc = {1e-12f, 1e-12f, 1e-12f, 1e-12f};
  EXPECT_EQ(Slice(Olvet1Regular(s).data, 16, 32),
            Hex("FFFFFFFF FFFFFFFF FFFFFFFF 7F7F7F7F  FFFFFFFF FFFFFFFF FFFFFFFF 7F7F7F7F"));

  // The slope decides the activation type here too: it becomes 2 although act_type is still 1.
  s.slope = 0.1;
  EXPECT_EQ(Olvet1Regular(s).activation_type, 2);
}

TEST(ActParameters, Olvet1ResidualZeroPointsAndSecondStage) {
  ActSpec s;
  s.izp = 4;
  s.i1sc = 0.25f;
  s.i1zp = 6;
  s.ozp = 3;
  // The empty clip removes the activation section, so the ratios start right after the bias at
  // byte 16. Together with the leaky section the group has 16 + 3 x 20 = 76 bytes.
  s.clip_min = s.clip_max = 0;
  s.act_type = 0;
  s.slope = 0.1;
  const ActResParameters p = Olvet1Residual(s);
  ASSERT_EQ(p.impl.index(), 1u);
  const ActResOlvet1Impl& impl = std::get<ActResOlvet1Impl>(p.impl);
  EXPECT_EQ(impl.group_size, 76);
  EXPECT_FALSE(impl.act_enable);
  EXPECT_EQ(impl.input0_zp, 4);
  EXPECT_EQ(impl.output0_zp, 3);
  EXPECT_EQ(impl.input1_zp, 6);
  // The second stage's output zero point equals that of input 0, not the 3 of the layer's output.
  EXPECT_EQ(impl.output1_zp, 4);
  EXPECT_EQ(p.activation_type, 2);
  EXPECT_EQ(Slice(p.data, 16, 20), Hex(kRatioTwo));  // i0sc / osc
  EXPECT_EQ(Slice(p.data, 36, 20), Hex(kRatioOne));  // i1sc / osc
  // With the addition first, input 1 is brought to the scale of input 0 instead of the output's:
  // 0.25 / 0.5 is a half.
  s.add_before_act = true;
  EXPECT_EQ(Slice(Olvet1Residual(s).data, 36, 20), Hex(kRatioHalf));  // i1sc / i0sc
}

// Channel padding leaves the lanes past the model's channels at scale 0:
// their act values and ratios are zero instead of a division by it.
TEST(ActParameters, Olvet1PaddingLanesGetZeroes) {
  ActSpec s;
  s.isc = {0.5f, 0.25f, 0.0f, 0.0f};
  s.izp = 5;
  s.clip_max = 100;
  s.act_type = 0;
  // A padding lane is written as plain zero, without even the input zero point 5 that the other
  // lanes have added.
  EXPECT_EQ(Slice(Olvet1Regular(s).data, 16, 32),
            Hex("37690000 00000000 00000000 00000000  00000000 00000000 00000000 00000000"));
  s.act_type = 1;
  EXPECT_EQ(Slice(Olvet1Regular(s).data, 16, 32),
            Hex("111D0000 00000000 00000000 00000000  0B110000 00000000 00000000 00000000"));
  s.clip_min = s.clip_max = 0;
  s.act_type = 0;
  s.add_before_act = true;
  s.i1sc = 0.25f;
  // i1sc / i0sc: a half, one, then nothing.
  EXPECT_EQ(Slice(Olvet1Residual(s).data, 36, 20), Hex("00000000 00000000 00000000 02020000 00010000"));
  // A negative scale is no padding.
  s.isc = {0.5f, -0.25f, 0.0f, 0.0f};
  EXPECT_NE(testing::RefusalOf([&] { Olvet1Residual(s); }).find("must be finite and positive"), std::string::npos);
}

TEST(ActParameters, RefusesOperandsItCannotTurnIntoConstants) {
  struct Case {
    const char* want;
    std::function<void(ActSpec&)> change;
  };
  // In the row with six bias values the scales are lengthened too, so the bias length is what is
  // refused. The output scale has no padding exception: 0 is refused there just like -1. The first
  // row changes nothing in its spec, because its fault is made in the graph below.
  const std::vector<Case> cases = {
      {"Constant tensor has no values: osc", [](ActSpec&) {}},
      {"Bias tensor 'b' holds 6 values, not whole groups of Arch channels",
       [](ActSpec& s) { s.bias = std::vector<int32_t>(6), s.isc = std::vector<float>(6, 0.5f); }},
      {"Bias tensor 'b' holds 4 values, fewer than the 8 channels of 'acc'", [](ActSpec& s) { s.channels = 8; }},
      {"Scale tensor 'isc' holds 3 values, fewer than the 4 channels of the bias",
       [](ActSpec& s) { s.isc = {0.5f, 0.5f, 0.5f}; }},
      {"Scale tensor 'osc' must be finite and positive, got -1.000000", [](ActSpec& s) { s.osc = -1.0f; }},
      {"Scale tensor 'osc' must be finite and positive, got 0.000000", [](ActSpec& s) { s.osc = 0.0f; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ActSpec s;
    c.change(s);
    InternalGraph g = Constants(s);
    // Emptying the constant after it is built keeps the tensor's shape while removing its values,
    // which a spec has no field for. This must happen before Relations is built from the graph.
    if (std::string(c.want).find("no values") != std::string::npos) {
      for (auto& n : g.operators) {
        if (auto* osc = n.get<ir::FloatVecConstant>(); osc && osc->output.id == "osc") osc->data.clear();
      }
    }
    const Relations rel(g);
    // The same spec runs through one plain regular and one Olvet1 residual computation, and both
    // must give the same message.
    EXPECT_EQ(testing::RefusalOf([&] { ComputeActRegularParameters(Regular(s), rel, ParamArch(4)); }), c.want);
    EXPECT_EQ(testing::RefusalOf([&] { ComputeActResidualOlvet1Parameters(Residual(s), rel, ParamArch(4)); }),
              c.want);
  }
}

TEST(ActParameters, RefusesKindsArchitecturesAndRatiosItCannotEncode) {
  ActSpec s;
  InternalGraph g = Constants(s);
  // The tensor keeps its id and length, so the kind of the constant is the sole reason for the
  // refusal.
  g.operators.front() = ir::InternalOperator{ir::FloatVecConstant{{1, 2, 3, 4}, T("b", {4}, DataType::Float32)}};
  EXPECT_EQ(testing::RefusalOf([&] { ComputeActRegularParameters(Regular(s), Relations(g), ParamArch(4)); }),
            "Tensor 'b' must be produced by a constant of kind Int32VecConstant");

  vyn::Arch narrow = ParamArch(4);
  narrow.w_width = 4;
  EXPECT_EQ(testing::RefusalOf([&] { PlainRegular(s, narrow); }),
            "Arch w_width must be 8 for layer parameters, got 4");

  s.i1sc = std::nanf("");
  // The check compares the start of the message, since the way a NaN is printed can differ between
  // platforms.
  EXPECT_EQ(testing::RefusalOf([&] { PlainResidual(s); }).rfind("Scale tensor 'i1sc' must be finite and positive", 0),
            0u);

  ActSpec wide;
  // The scales themselves are finite and positive, but their quotient is about 1e40, so the
  // refusal has to come from encoding the ratio.
  wide.isc = {1e30f, 1e30f, 1e30f, 1e30f};
  wide.osc = 1e-10f;
  EXPECT_NE(testing::RefusalOf([&] { PlainRegular(wide); }).find("of 'y' leaves the fixed-point range"),
            std::string::npos);
  EXPECT_NE(testing::RefusalOf([&] { Olvet1Regular(wide); }).find("of 'y' leaves the fixed-point range"),
            std::string::npos);

  ActSpec missing;
  const ir::ActRegular n = Regular(missing);
  // With no constants in the graph the lookup itself fails, which surfaces as std::out_of_range
  // and not as one of the worded refusals.
  EXPECT_THROW(ComputeActRegularParameters(n, Relations(InternalGraph{}), ParamArch(4)), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks the graph that passMergeResidualActivation produces when an ActRegular and the
 * QuantizedAdd reading it become one ActResidual. The helpers build each graph in reading order:
 * Constants first, then AddConvAct for the convolution and its activation, then AddAdd for the
 * sum, and Merged runs the pass on the operators. The tests look the merged operator up by the id
 * of the add, or of a Clip that was folded in, and compare operand sides, clip bounds and
 * activation codes. They also cover combinations that must stay unmerged and chains of blocks.
 */
#include "virtual/passes/pass_merge_act_residual.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::ExpectTopological;
using testing::Find;
using testing::kDims;
using testing::T;

// The two presets accept different activation codes: the cases below use 2 and 7 with this one, 0
// and 1 with kOlvet1. A string that fails to parse throws here, before a test runs.
const vyn::Arch kGeneral = vyn::Arch::FromString("arch: VYNK101S0001").value();
const vyn::Arch kOlvet1 = vyn::Arch::FromString("arch: VYNT202L0002").value();

// Only the operators enter the module, so whatever a test wants the pass to see has to be in that
// list.
InternalGraph Merged(const InternalGraph& g, const vyn::Arch& arch = kGeneral) {
  return testing::OnlyGraph(passMergeResidualActivation(testing::ModuleOf(g.operators), arch));
}

// Constants every block reads: conv and act quantisation, weights, bias, add scales.
InternalGraph Constants() {
  // Constants come before their readers, which keeps the list in topological order when blocks are
  // appended. The left, right and output pairs of the add hold equal values under different ids,
  // so a test can tell from the id which side the pass picked.
  InternalGraph g;
  g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(16, 1), T("w", {4, 4, 1, 1})});
  g.operators.emplace_back(ir::Int32VecConstant{{0, 0, 0, 0}, T("b", {4}, DataType::Int32)});
  for (const char* id : {"is", "ws", "os", "l_s", "r_s", "o_s"}) g.operators.push_back(testing::Scale(id, 0.5f));
  for (const char* id : {"iz", "wz", "oz", "l_z", "r_z", "o_z"}) g.operators.push_back(testing::ZeroPoint(id, 1));
  // Has no reader, so a test can check that the pass also clears away constants nobody uses.
  g.operators.push_back(testing::Scale("unused", 1.0f));
  return g;
}

// The act side's output and activation; the quantisation tensors are
// constants of the graph.
struct ActSide {
  // The defaults describe a hard-swish (code 7) with a slope of 0.25, a mix that lets one test see
  // both values carried over to the merged operator.
  DataType type = DataType::Int8;
  const char* scale = "os";
  const char* zero_point = "oz";
  int32_t clip_min = -100;
  int32_t clip_max = 100;
  int32_t act_type = 7;
  double slope = 0.25;
};

// conv(input) -> ActRegular named id; returns the act output.
Tensor AddConvAct(InternalGraph& g, const Tensor& input, const std::string& id, const ActSide& side = {}) {
  // The convolution output gets its own id because it outlives the merge: the ActResidual reads it
  // as input0, while the tensor named id disappears with the ActRegular.
  const Tensor c = T(id + "_conv", kDims, DataType::Int32);
  g.operators.emplace_back(testing::Conv(input, T("w", {4, 4, 1, 1}), 1, 4, c));
  ir::ActRegular act;
  act.input = c;
  act.bias = T("b", {4}, DataType::Int32);
  act.input_scale = testing::ScaleT("is");
  act.input_zero_point = testing::ZeroPointT("iz");
  act.output_scale = testing::ScaleT(side.scale);
  act.output_zero_point = testing::ZeroPointT(side.zero_point);
  act.output = T(id, kDims, side.type);
  act.clip_min = side.clip_min;
  act.clip_max = side.clip_max;
  act.negative_slope = side.slope;
  act.act_type = side.act_type;
  // Set for every code, not just for hard-swish; act_type tells the activations apart.
  act.scale_factor = 1.0 / 6.0;
  g.operators.emplace_back(act);
  return act.output;
}

Tensor AddAdd(InternalGraph& g, const Tensor& lhs, const Tensor& rhs, const std::string& id,
              DataType type = DataType::Int8, const char* scale = "o_s", const char* zero_point = "o_z") {
  // The l and r pairs belong to the position of the operand, not to its role, so swapping the act
  // side and the residual also swaps the pair that describes the residual.
  ir::QuantizedAdd add{lhs,
                       rhs,
                       testing::ScaleT("l_s"),
                       testing::ZeroPointT("l_z"),
                       testing::ScaleT("r_s"),
                       testing::ZeroPointT("r_z"),
                       testing::ScaleT(scale),
                       testing::ZeroPointT(zero_point),
                       T(id, kDims, type)};
  g.operators.emplace_back(add);
  return add.output;
}

TEST(PassMergeResidualActivation, ActSideAndResidualSide) {
  for (const bool act_first : {true, false}) {
    SCOPED_TRACE(act_first);
    InternalGraph g = Constants();
    const Tensor x = testing::AddVar(g, T("x", kDims));
    const Tensor a = AddConvAct(g, x, "a");
    // Both operand orders must give the same operator, with the act side as input0 and the
    // residual as input1.
    const Tensor sum = act_first ? AddAdd(g, a, x, "sum") : AddAdd(g, x, a, "sum");
    testing::AddOutputs(g, {sum});
    const InternalGraph merged = Merged(g);
    const auto* r = Find<ir::ActResidual>(merged, "sum");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->input0.id, "a_conv");
    EXPECT_EQ(r->input1, x);
    EXPECT_EQ(r->bias0.id, "b");
    EXPECT_EQ(r->input0_scale.id, "is");
    // With the act side on the left the residual is the right operand and brings r_s; otherwise it
    // is the left one and brings l_s.
    EXPECT_EQ(r->input1_scale.id, act_first ? "r_s" : "l_s");
    EXPECT_EQ(r->input1_zero_point.id, act_first ? "r_z" : "l_z");
    EXPECT_EQ(r->output_scale.id, "o_s");
    // Two zero bounds mean that no clip applies. Hard-swish is carried by act_type instead.
    EXPECT_EQ(r->clip_min, 0);
    EXPECT_EQ(r->clip_max, 0);
    EXPECT_FALSE(r->add_before_act);
    EXPECT_EQ(r->act_type, 7);
    EXPECT_EQ(r->nagative_slope, 0.25);
    EXPECT_EQ(testing::CountOf<ir::ActRegular>(merged), 0);
    EXPECT_EQ(Find<ir::FloatVecConstant>(merged, "unused"), nullptr);
    EXPECT_EQ(Find<ir::FloatVecConstant>(merged, "os"), nullptr);  // read by the dropped ActRegular only
    ExpectTopological(merged);
  }
}

// Bounds written out from the scales: the act side's real upper bound over
// the add's output scale, rounded, plus the add's zero point.
TEST(PassMergeResidualActivation, ActSideActivationBecomesTheClip) {
  struct Case {
    const char* name;
    const vyn::Arch& arch;
    ActSide act;
    float act_scale;
    int32_t act_zero_point;
    DataType out_type;
    float out_scale;
    int32_t out_zero_point;
    // False where the pair has to stay as it is; the two bounds after it are then not compared.
    bool merged;
    int32_t clip_min;
    int32_t clip_max;
  };
  // The lower bound is the add's zero point and the upper one adds the rounded range. For relu on
  // int8, 255 steps of 0.1 are 25.5, or 85 steps of 0.3, so -100 becomes -15. In the saturated
  // case 25.5 over 0.1 plus 10 is 265, which stops at 127. Unmerged cases have a lower bound that
  // is not the real 0, an upper bound that rounds away, or a code the preset does not use.
  const Case kCases[] = {
      // 255 * 0.1 / 0.3 = 85.
      {"relu through a uint8 output at zero point 0", kGeneral, {DataType::UInt8, "gs", "gz", 0, 255, 2, 0.0}, 0.1f,
       0, DataType::UInt8, 0.3f, 3, true, 3, 88},
      {"the same with the olvet1 codes", kOlvet1, {DataType::UInt8, "gs", "gz", 0, 255, 0, 0.0}, 0.1f, 0,
       DataType::UInt8, 0.3f, 3, true, 3, 88},
      {"relu at the int8 type's lower end", kGeneral, {DataType::Int8, "gs", "gz", -128, 127, 2, 0.0}, 0.1f, -128,
       DataType::Int8, 0.3f, -100, true, -100, -15},
      // 60 steps of 0.1 are 6, 120 steps of 0.05.
      {"relu6 clip on int8", kGeneral, {DataType::Int8, "gs", "gz", -10, 50, 2, 0.0}, 0.1f, -10, DataType::Int8, 0.05f,
       4, true, 4, 124},
      {"a clip above the output type stops at the type", kGeneral, {DataType::UInt8, "gs", "gz", 0, 300, 2, 0.0}, 0.1f,
       0, DataType::UInt8, 0.3f, 3, true, 3, 88},
      {"saturated to the add's output type", kGeneral, {DataType::UInt8, "gs", "gz", 0, 255, 2, 0.0}, 0.1f, 0,
       DataType::Int8, 0.1f, 10, true, 10, 127},
      {"leaky relu cut at 0 by its output type", kGeneral, {DataType::UInt8, "gs", "gz", 0, 255, 2, 0.25}, 0.1f, 0,
       DataType::UInt8, 0.3f, 3, true, 3, 88},
      {"int8 full range has no activation", kGeneral, {DataType::Int8, "gs", "gz", -128, 127, 2, 0.0}, 0.1f, -3,
       DataType::Int8, 0.3f, 3, true, 0, 0},
      {"hard-swish on int8", kGeneral, {DataType::Int8, "gs", "gz", -128, 127, 7, 0.0}, 0.05f, -50, DataType::Int8,
       0.3f, 3, true, 0, 0},
      {"hard-swish on int8 with the olvet1 codes", kOlvet1, {DataType::Int8, "gs", "gz", -128, 127, 1, 0.0}, 0.05f,
       -50, DataType::Int8, 0.3f, 3, true, 0, 0},
      {"a clip whose real lower bound is -2", kGeneral, {DataType::Int8, "gs", "gz", -20, 60, 2, 0.0}, 0.1f, 0,
       DataType::Int8, 0.3f, 3, false, 0, 0},
      {"hard-swish cut at 0 by a uint8 output", kGeneral, {DataType::UInt8, "gs", "gz", 0, 255, 7, 0.0}, 0.05f, 0,
       DataType::UInt8, 0.3f, 3, false, 0, 0},
      // 255 * 0.001 rounds to no output step: the clip would read as none.
      {"an upper bound below half an output step", kGeneral, {DataType::UInt8, "gs", "gz", 0, 255, 2, 0.0}, 0.001f, 0,
       DataType::UInt8, 1.0f, 0, false, 0, 0},
      {"the general codes on the olvet1 preset", kOlvet1, {DataType::UInt8, "gs", "gz", 0, 255, 2, 0.0}, 0.1f, 0,
       DataType::UInt8, 0.3f, 3, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InternalGraph g = Constants();
    g.operators.push_back(testing::Scale("gs", c.act_scale));
    g.operators.push_back(testing::ZeroPoint("gz", c.act_zero_point));
    g.operators.push_back(testing::Scale("as", c.out_scale));
    g.operators.push_back(testing::ZeroPoint("az", c.out_zero_point));
    const Tensor x = testing::AddVar(g, T("x", kDims));
    // The inner call finishes first, so the ActRegular stands before the add in the list. The add
    // describes this operand with l_s, which is 0.5, but the expected bounds follow the
    // ActRegular's own output scale gs: with 0.5 the first case would saturate at 255 instead of
    // giving 88.
    const Tensor sum = AddAdd(g, AddConvAct(g, x, "a", c.act), x, "sum", c.out_type, "as", "az");
    testing::AddOutputs(g, {sum});
    const InternalGraph merged = Merged(g, c.arch);
    const auto* r = Find<ir::ActResidual>(merged, "sum");
    EXPECT_EQ(r != nullptr, c.merged);
    // An unmerged case must keep both operators, and a merged one must leave neither.
    EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), c.merged ? 0 : 1);
    EXPECT_EQ(testing::CountOf<ir::ActRegular>(merged), c.merged ? 0 : 1);
    // Covers the cases that stay unmerged, and also keeps a failed merge from dereferencing null,
    // since the check above does not end the test.
    if (r == nullptr) continue;
    EXPECT_EQ(r->clip_min, c.clip_min);
    EXPECT_EQ(r->clip_max, c.clip_max);
    EXPECT_FALSE(r->add_before_act);
    EXPECT_EQ(r->act_type, c.act.act_type);
    // The slope is copied even where the clip makes it idle, as in the leaky case whose uint8
    // output ends at 0.
    EXPECT_EQ(r->nagative_slope, c.act.slope);
  }
}

// A Clip after the add folds in only where the act side applies nothing and
// the Clip starts at the add's real 0; otherwise it stays, reading the merged
// add. The add's zero point is 1 ("o_z").
TEST(PassMergeResidualActivation, ClipReadingTheAdd) {
  // Counts as no activation: code 2, no slope and the full int8 range, with a zero point of 1 that
  // leaves negative values room.
  const ActSide kIdentity{DataType::Int8, "os", "oz", -128, 127, 2, 0.0};
  struct Case {
    const char* name;
    ActSide act;
    float from;  // the Clip's minimum
    bool folded;
    int32_t clip_min;  // of the ActResidual
    int32_t clip_max;
  };
  // The minimum 1.9 is cut to 1, the zero point of the add, so that Clip folds and gives the
  // bounds 1 and 6. In the two cases without a fold that expect 0 and 0 from a minimum of 1.0, the
  // start would fit, but the act side already applies hard-swish or a slope.
  const Case kCases[] = {
      {"act side without activation, clip from the zero point", kIdentity, 1.9f, true, 1, 6},
      {"clip from below the zero point", kIdentity, -5.0f, false, 0, 0},
      // 255 steps of 0.5 over 0.5 plus 1, saturated.
      {"relu act side", {DataType::UInt8, "os", "zero", 0, 255, 2, 0.0}, 1.0f, false, 1, 127},
      {"hard-swish act side", {}, 1.0f, false, 0, 0},
      {"leaky act side", {DataType::Int8, "os", "oz", -128, 127, 2, 0.25}, 1.0f, false, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    InternalGraph g = Constants();
    g.operators.push_back(testing::ZeroPoint("zero", 0));
    const Tensor x = testing::AddVar(g, T("x", kDims));
    const Tensor sum = AddAdd(g, AddConvAct(g, x, "a", c.act), x, "sum");
    g.operators.emplace_back(ir::Clip{c.from, 6.0f, sum, T("clip", kDims)});
    testing::AddOutputs(g, {T("clip", kDims)});
    const InternalGraph merged = Merged(g);
    EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), 0);
    EXPECT_EQ(testing::CountOf<ir::Clip>(merged), c.folded ? 0 : 1);
    // A folded Clip hands its id to the merged operator, because the graph output reads that
    // tensor. Otherwise the merged operator keeps the id of the add.
    const auto* r = Find<ir::ActResidual>(merged, c.folded ? "clip" : "sum");
    ASSERT_NE(r, nullptr);
    // Tells the two meanings of the bounds apart: true when they come from the Clip and apply to
    // the sum, false when they come from the act side alone.
    EXPECT_EQ(r->add_before_act, c.folded);
    EXPECT_EQ(r->clip_min, c.clip_min);
    EXPECT_EQ(r->clip_max, c.clip_max);
    if (!c.folded) {
      EXPECT_EQ(Find<ir::Clip>(merged, "clip")->input.id, "sum");
    }
    ExpectTopological(merged);
  }
}

TEST(PassMergeResidualActivation, ChainedBlocksAllMerge) {
  InternalGraph g = Constants();
  Tensor previous = testing::AddVar(g, T("x", kDims));
  for (const char* block : {"s1", "s2", "s3"}) {
    // The previous sum feeds both the convolution and the residual operand, so each later block
    // reads the result of an earlier merge twice.
    previous = AddAdd(g, AddConvAct(g, previous, std::string(block) + "_act"), previous, block);
  }
  testing::AddOutputs(g, {previous});
  const InternalGraph merged = Merged(g);
  EXPECT_EQ(testing::CountOf<ir::ActResidual>(merged), 3);
  EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), 0);
  // The second merge kept the id s2, so the third block finds its residual without being rewired.
  EXPECT_EQ(Find<ir::ActResidual>(merged, "s3")->input1.id, "s2");
  ExpectTopological(merged);
  EXPECT_TRUE(merged.qparams.empty());
}

TEST(PassMergeResidualActivation, AddsWithoutAnActSideStay) {
  InternalGraph g = Constants();
  const Tensor x = testing::AddVar(g, T("x", kDims));
  const Tensor y = testing::AddVar(g, T("y", kDims));
  const Tensor cat = T("cat", kDims);
  // Gives s2 an operand that another operator computes, where s1 reads graph inputs only. Neither
  // is an ActRegular, so both adds stay.
  g.operators.emplace_back(ir::Concatenate{{x}, 1, cat});
  const Tensor s1 = AddAdd(g, x, y, "s1");
  const Tensor s2 = AddAdd(g, cat, y, "s2");
  testing::AddOutputs(g, {s1, s2});
  const InternalGraph merged = Merged(g);
  EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), 2);
  ExpectTopological(merged);
}

}  // namespace
}  // namespace ruvo::compile

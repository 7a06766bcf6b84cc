/*
 * Checks how PassFixResidual prepares the two operands of a quantized add. Where an operand cannot
 * be used directly, the pass puts a chain of identity operators, named fake_conv_, in front of it,
 * and it may swap the sides so that the act input ends up as lhs. AddGraph builds an add from
 * named producer kinds and scales, and the tests then look up the add and the chain's nodes by id.
 * Topological order is checked as well, because the chain's nodes have to come before their
 * readers.
 */
#include "virtual/passes/pass_fix_residuals.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::ExpectTopological;
using testing::Find;
using testing::Ids;
using testing::kDims;
using testing::T;

const vyn::Arch kGeneral = vyn::Arch::FromString("arch: VYNK101S0001").value();

// Works for QuantizedAdd and QuantizedMul alike, as both have these fields. The scale and
// zero-point ids must match the constants that AddGraph creates through AddQp, such as l_s and l_z
// for the lhs.
template <typename Binary>
Binary Binary2(const Tensor& lhs, const Tensor& rhs, const std::string& out) {
  Binary add;
  add.lhs = lhs;
  add.rhs = rhs;
  add.lhs_scale = testing::ScaleT("l_s");
  add.lhs_zero_point = testing::ZeroPointT("l_z");
  add.rhs_scale = testing::ScaleT("r_s");
  add.rhs_zero_point = testing::ZeroPointT("r_z");
  add.output_scale = testing::ScaleT("o_s");
  add.output_zero_point = testing::ZeroPointT("o_z");
  add.output = T(out, kDims, lhs.type);
  return add;
}

// x, y inputs; lhs and rhs made by the named producer kinds from x.
InternalGraph AddGraph(const std::string& lhs_kind, const std::string& rhs_kind, DataType type = DataType::Int8,
                       float lhs_scale = 0.1f, float rhs_scale = 0.2f) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", kDims, type));
  const Tensor y = testing::AddVar(g, T("y", kDims, type));
  // Each call appends a scale and then a zero point, so l_s sits at index 2, right after x and y.
  // NonConstantScaleIsRefused relies on that position.
  testing::AddQp(g, "l", lhs_scale, -3);
  testing::AddQp(g, "r", rhs_scale, 1);
  testing::AddQp(g, "o", 0.3f, 0);
  std::vector<Tensor> outputs;
  // Adds the producer for a kind and returns its tensor; var adds nothing and returns x.
  auto make = [&](const std::string& kind, const std::string& id) {
    const Tensor t = T(id, kDims, type);
    if (kind == "var") return x;
    if (kind == "clip") g.operators.emplace_back(ir::Clip{0.0f, 6.0f, x, t});
    if (kind == "maxpool") g.operators.emplace_back(ir::MaxPool2d{x, 1, 1, {1, 1}, {}, t});
    if (kind == "shared_requantize") {
      g.operators.emplace_back(ir::Requantize{x, testing::ScaleT("l_s"), testing::ZeroPointT("l_z"),
                                              testing::ScaleT("l_s"), testing::ZeroPointT("l_z"), t});
      // Also making the tensor a graph output gives it a second reader besides the add, which is
      // what makes this requantize shared.
      outputs.push_back(t);
    }
    return t;
  };
  const Tensor lhs = make(lhs_kind, "l");
  // A var on the right is y, so that var + var adds two different tensors.
  const Tensor rhs = rhs_kind == "var" ? y : make(rhs_kind, "rr");
  g.operators.emplace_back(Binary2<ir::QuantizedAdd>(lhs, rhs, "a"));
  outputs.insert(outputs.begin(), T("a", kDims, type));
  testing::AddOutputs(g, outputs);
  return g;
}


TEST(PassFixResidual, ChainOnlyWhereNeitherSideCanBeTheActInput) {
  struct Case {
    const char* lhs;
    const char* rhs;
    // Whether the add's lhs should come out of an inserted chain.
    bool chain;
  };
  const Case kCases[] = {
      {"clip", "var", false}, {"var", "clip", false}, {"maxpool", "clip", true},
      {"shared_requantize", "var", true}, {"var", "var", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.lhs) + " + " + c.rhs);
    const InternalGraph g = testing::OnlyGraph(PassFixResidual(testing::ModuleOf(AddGraph(c.lhs, c.rhs).operators), kGeneral));
    const auto* add = Find<ir::QuantizedAdd>(g, "a");
    ASSERT_NE(add, nullptr);
    // rfind with position 0 can match just at the start, so this tests for the prefix.
    EXPECT_EQ(add->lhs.id.rfind("fake_conv_", 0) == 0, c.chain) << add->lhs.id;
    ExpectTopological(g);
  }
}

// The general act unit's act side joins in 9 bits of the residual's scale:
// a residual too fine to hold the act side's calibrated range, half its byte
// range, joins through a chain onto the finest scale that holds it, and the
// act side moves to the lhs; olvet1's 32 bits hold any.
TEST(PassFixResidual, AResidualTooFineForTheActSideJoinsOnACoarserScale) {
  const vyn::Arch olvet1 = vyn::Arch::FromString("arch: VYNT202L0002").value();
  struct Case {
    const char* name;
    const char* lhs_kind;
    const char* rhs_kind;
    float lhs_scale, rhs_scale;
    const vyn::Arch* arch;
    const char* lhs;  // the add's operands afterwards
    const char* rhs;
  };
  // With scale 1.0 and zero point -3 the act side reaches 130, and half of that is 65. The
  // residual covers 255 * 0.1 = 25.5, too little, so it needs a chain. At scale 0.35 the half is
  // 22.75, which fits, and y is read directly.
  const Case kCases[] = {
      {"wide act onto a model input", "clip", "var", 1.0f, 0.1f, &kGeneral, "l", "fake_conv_y_0_cast"},
      {"the same on olvet1", "clip", "var", 1.0f, 0.1f, &olvet1, "l", "y"},
      {"a model input onto a wide act", "var", "clip", 0.1f, 1.0f, &kGeneral, "rr", "fake_conv_x_0_cast"},
      {"wide act onto a narrow act", "clip", "clip", 1.0f, 0.1f, &kGeneral, "l", "fake_conv_rr_0_cast"},
      {"wide max pool onto a narrow act", "maxpool", "clip", 1.0f, 0.1f, &kGeneral, "fake_conv_l_0_cast",
       "fake_conv_rr_0_cast"},
      // 3.5 times the residual's scale: the calibrated range still fits.
      {"calibrated range that fits", "clip", "var", 0.35f, 0.1f, &kGeneral, "l", "y"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const InternalGraph g = testing::OnlyGraph(
        PassFixResidual(testing::ModuleOf(AddGraph(c.lhs_kind, c.rhs_kind, DataType::Int8, c.lhs_scale, c.rhs_scale).operators),
                        *c.arch));
    const auto* add = Find<ir::QuantizedAdd>(g, "a");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->lhs.id, c.lhs);
    EXPECT_EQ(add->rhs.id, c.rhs);
    ExpectTopological(g);
  }

  // The coarser scale holds (127 + 3) steps of 1.0 in 255 of its own, twice
  // over; the low end stays at -128 + 129 steps of 0.1.
  const InternalGraph g =
      testing::OnlyGraph(PassFixResidual(testing::ModuleOf(AddGraph("clip", "var", DataType::Int8, 1.0f, 0.1f).operators), kGeneral));
  const auto* add = Find<ir::QuantizedAdd>(g, "a");
  const float coarse = 130.0f / 255.0f / 2.0f;
  EXPECT_FLOAT_EQ(Find<ir::FloatVecConstant>(g, add->rhs_scale.id)->data.at(0), coarse);
  // The low end of y is (-128 - 1) * 0.1 = -12.9, which is about 50.6 steps of the coarse scale
  // (0.2549). Rounded to 51, that puts the zero point at -77.
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, add->rhs_zero_point.id)->data, std::vector<int32_t>{-128 + 51});
  EXPECT_EQ(add->lhs_scale.id, "l_s");
  // The chain's convolution reads the original y, so the change of scale happens inside the chain
  // and other readers of y are not affected.
  const auto* conv = Find<ir::QuantizedConv2d>(g, "fake_conv_y_0_out");
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input.id, "y");
}

TEST(PassFixResidual, IdentityChainNamesValuesAndOrder) {
  const InternalGraph g = testing::OnlyGraph(PassFixResidual(testing::ModuleOf(AddGraph("maxpool", "clip").operators), kGeneral));
  // Nodes of a chain are named after the tensor and a per-tensor number. Its constants also carry
  // a counter, from weights0 to roz9 here.
  const std::string p = "fake_conv_l_0";
  EXPECT_EQ(Find<ir::QuantizedAdd>(g, "a")->lhs, T(p + "_cast", kDims, DataType::Int8));
  EXPECT_EQ(Find<ir::Int8VecConstant>(g, p + "_weights0")->output.shape, testing::Dims({4, 1, 1, 1}));
  // Input and output share scale 0.1 and zero point -3, and the bias is zero, so values leave the
  // chain as they entered. Input scales are given per channel, four of them, while the final
  // output scale is a single value.
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, p + "_is1")->data, std::vector<float>(4, 0.1f));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, p + "_iz2")->data, std::vector<int32_t>{-3});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, p + "_bias5")->data, std::vector<int32_t>(4, 0));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, p + "_ris6")->data, std::vector<float>(4, 0.1f));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, p + "_ros8")->data, std::vector<float>{0.1f});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, p + "_roz9")->data, std::vector<int32_t>{-3});
  // A scalar shape with rank 0 and size 1, although the data is a vector of one element.
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, p + "_roz9")->output.shape, (ir::Shape{{}, 0, 1}));
  const auto* conv = Find<ir::QuantizedConv2d>(g, p + "_out");
  EXPECT_EQ(conv->input.id, "l");
  // One group per channel, matching the 4x1x1x1 weights, so channels are not mixed.
  EXPECT_EQ(conv->groups, 4);
  const auto* clip = Find<ir::Clip>(g, p + "_clip");
  // The clip spans the whole range of the type and so changes no value; for UInt8 below that means
  // 0 to 255.
  EXPECT_EQ(clip->min, -128.0f);
  EXPECT_EQ(clip->max, 127.0f);
  // Sorted: the bias add now comes before the requantize that reads it.
  const Ids ids = testing::NodeIds(g);
  const auto at = [&ids](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(at(p + "_bias_out"), at(p + "_req"));
  EXPECT_TRUE(g.qparams.empty());

  const InternalGraph unsigned_graph =
      testing::OnlyGraph(PassFixResidual(testing::ModuleOf(AddGraph("var", "var", DataType::UInt8).operators), kGeneral));
  const auto* unsigned_clip = Find<ir::Clip>(unsigned_graph, "fake_conv_x_0_clip");
  ASSERT_NE(unsigned_clip, nullptr);
  EXPECT_EQ(unsigned_clip->min, 0.0f);
  EXPECT_EQ(unsigned_clip->max, 255.0f);
}

TEST(PassFixResidual, ChainsOfOneTensorAreNumberedAndMulIsLeftAlone) {
  InternalGraph g = AddGraph("var", "var");
  // Inserted at end() - 1 because the output node has to stay last. It is replaced below so that
  // a2 and m are outputs too.
  g.operators.insert(g.operators.end() - 1, ir::InternalOperator{Binary2<ir::QuantizedAdd>(T("x", kDims), T("y", kDims), "a2")});
  g.operators.insert(g.operators.end() - 1, ir::InternalOperator{Binary2<ir::QuantizedMul>(T("x", kDims), T("y", kDims), "m")});
  g.operators.back() = ir::InternalOperator{ir::OutputNode{{T("a", kDims), T("a2", kDims), T("m", kDims)}}};
  const InternalGraph fixed = testing::OnlyGraph(PassFixResidual(testing::ModuleOf(g.operators), kGeneral));
  EXPECT_EQ(Find<ir::QuantizedAdd>(fixed, "a")->lhs.id, "fake_conv_x_0_cast");
  EXPECT_EQ(Find<ir::QuantizedAdd>(fixed, "a2")->lhs.id, "fake_conv_x_1_cast");
  // The constant counter runs on from one chain to the next: the first used 0 to 9, so the second
  // starts at weights10.
  EXPECT_NE(Find<ir::Int8VecConstant>(fixed, "fake_conv_x_1_weights10"), nullptr);
  EXPECT_EQ(Find<ir::QuantizedMul>(fixed, "m")->lhs.id, "x");
}

TEST(PassFixResidual, NonConstantScaleIsRefused) {
  InternalGraph g = AddGraph("var", "var");
  g.operators.erase(g.operators.begin() + 2);  // the lhs scale
  // Same id and position, but now a model input. The pass needs the scale's value to compute the
  // chain, and there is none to read before run time.
  g.operators.insert(g.operators.begin() + 2, ir::InternalOperator{ir::Var{testing::ScaleT("l_s")}});
  EXPECT_THROW(PassFixResidual(testing::ModuleOf(g.operators), kGeneral), std::invalid_argument);
}

}  // namespace
}  // namespace ruvo::compile

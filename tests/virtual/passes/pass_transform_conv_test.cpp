/*
 * Runs PassTransformToConv over small hand-built graphs and checks the quantized convolution chain
 * that replaces a mean, an average pooling, a fully connected node or a requantize. The graphs are
 * wrapped into a module, and the tests read the result back from its "main" function, mostly by
 * node id. The constants of the chain carry a running number in their ids, so the expected ids
 * also pin the order in which the pass creates them. A mean becomes a sum over weights of one, and
 * the division by the window size moves into the scales of the requantize step.
 */
#include "virtual/passes/pass_transform_conv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_graphs.h"
#include "support/refusal.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::AddQp;
using testing::Find;
using testing::T;
using testing::Ids;

// The input zero point -3 and the output pair 0.25 and 2 all differ, so a swapped parameter shows
// up in the expected values. One entry in input_scales gives a single scale for the whole tensor,
// three entries give one per channel of x.
InternalGraph MeanGraph(DataType out_type, std::vector<float> input_scales = {0.5f}) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 3, 7, 7}, DataType::Int8));
  const Tensor in_s = T("in_s", {static_cast<int32_t>(input_scales.size())}, DataType::Float32);
  // This constant has to stay the second node, because the death test at the end removes it by
  // position.
  g.operators.emplace_back(ir::FloatVecConstant{input_scales, in_s});
  const Tensor in_z = testing::AddZeroPoint(g, "in_z", -3);
  const auto out = AddQp(g, "out", 0.25f, 2);
  g.operators.emplace_back(ir::Mean{x, in_s, in_z, out.scale, out.zero_point, T("m", {1, 3, 1, 1}, out_type)});
  testing::AddOutputs(g, {T("m", {1, 3, 1, 1}, out_type)});
  return g;
}

// The five nodes before the mean keep their places, ten new constants follow, and the chain comes
// after everything it reads. Its last node takes over the id m, so the graph output still finds
// its producer.
TEST(PassTransformToConv, MeanBecomesDepthwiseChainWithTheFixedIds) {
  const auto mod = PassTransformToConv(testing::ModuleOf(MeanGraph(DataType::Int8).operators));
  const InternalGraph& g = mod.functions.at("main");
  EXPECT_EQ(testing::NodeIds(g),
            (Ids{"x", "in_s", "in_z", "out_s", "out_z", "MeanWeights0", "MeanBias1", "conv_replaced_m_is2",
                 "conv_replaced_m_iz3", "conv_replaced_m_ws4", "conv_replaced_m_wz5", "conv_replaced_m_ris6",
                 "conv_replaced_m_riz7", "conv_replaced_m_ros8", "conv_replaced_m_roz9", "conv_replaced_m_out",
                 "conv_replaced_m_req", "conv_replaced_m_bias_out", "conv_replaced_m_clip", "m",
                 "GraphOutputs"}));
  // The five chain nodes stand in the order conv, requantize, bias, clip, cast.
  EXPECT_TRUE(g.operators[15].is<ir::QuantizedConv2d>());
  EXPECT_TRUE(g.operators[16].is<ir::Requantize>());
  EXPECT_TRUE(g.operators[17].is<ir::BiasAdd>());
  EXPECT_TRUE(g.operators[18].is<ir::Clip>());
  EXPECT_TRUE(g.operators[19].is<ir::Cast>());
  // The quantization of the new tensors is carried by constant nodes, so no qparams entry appears.
  EXPECT_TRUE(g.qparams.empty());

  // Depthwise weights are shaped channels, 1, height, width. That makes 3 * 1 * 7 * 7 = 147 values
  // of 1, so each channel's result is the plain sum of its window.
  const auto* weights = Find<ir::Int8VecConstant>(g, "MeanWeights0");
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->output.shape, testing::Dims({3, 1, 7, 7}));
  EXPECT_EQ(weights->data, std::vector<int8_t>(147, 1));
  // The bias is half the window size in whole numbers, 49 / 2 = 24, once per channel. It is
  // positive for an Int8 output.
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "MeanBias1")->data, (std::vector<int32_t>{24, 24, 24}));

  const auto* conv = Find<ir::QuantizedConv2d>(g, "conv_replaced_m_out");
  // As many groups as channels keeps the channels apart; with one group the sum would mix all
  // three.
  EXPECT_EQ(conv->groups, 3);
  EXPECT_EQ(conv->outputChannels, 3);
  EXPECT_EQ(conv->input.id, "x");
  // Without padding and with stride 1, the 7x7 kernel fits the 7x7 input exactly once, which gives
  // the 1x1 output.
  EXPECT_EQ(conv->padding, (ir::Padding{0, 0, 0, 0}));
  EXPECT_EQ(conv->strides, (ir::Strides{1, 1}));
  // The sums stay in Int32 until the clip and cast. Up to 49 * 127 = 6223 can come up, far beyond
  // Int8.
  EXPECT_EQ(conv->output.type, DataType::Int32);
  EXPECT_EQ(conv->output.shape, testing::Dims({1, 3, 1, 1}));
  // The convolution itself runs with input scales of 1; the real scale enters only at the
  // requantize. The input zero point is passed on unchanged.
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_m_is2")->data, (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "conv_replaced_m_iz3")->data, std::vector<int32_t>{-3});
  // Scalars hold one value, so their shape counts one element.
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "conv_replaced_m_iz3")->output.shape, (ir::Shape{{}, 0, 1}));

  // The single input scale is repeated per channel, and the output scale is multiplied by the
  // window: 0.25 * 49 = 12.25. The factor sum * 0.5 / 12.25 then equals (sum / 49) * 0.5 / 0.25,
  // which is the mean rescaled to the output.
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_m_ris6")->data, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_m_ros8")->data, std::vector<float>{12.25f});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "conv_replaced_m_roz9")->data, std::vector<int32_t>{2});
  const auto* requantize = Find<ir::Requantize>(g, "conv_replaced_m_req");
  EXPECT_EQ(requantize->input.id, "conv_replaced_m_bias_out");
  EXPECT_EQ(requantize->output_scale.id, "conv_replaced_m_ros8");
  const auto* clip = Find<ir::Clip>(g, "conv_replaced_m_clip");
  // The bounds are the Int8 range, applied while the values are still wide, so the following cast
  // cannot wrap.
  EXPECT_EQ(clip->min, -128.0f);
  EXPECT_EQ(clip->max, 127.0f);
  const auto* cast = Find<ir::Cast>(g, "m");
  EXPECT_EQ(cast->output, T("m", {1, 3, 1, 1}, DataType::Int8));
}

TEST(PassTransformToConv, MeanWithUnsignedOutputAndPerChannelScales) {
  // An unsigned output turns the bias to -24 and the clip range to 0..255. Three input scales
  // already match the three channels, so they are taken over in order instead of being repeated.
  const auto mod = PassTransformToConv(testing::ModuleOf(MeanGraph(DataType::UInt8, {0.5f, 0.25f, 2.0f}).operators));
  const InternalGraph& g = mod.functions.at("main");
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "MeanBias1")->data, (std::vector<int32_t>{-24, -24, -24}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_m_ris6")->data, (std::vector<float>{0.5f, 0.25f, 2.0f}));
  const auto* clip = Find<ir::Clip>(g, "conv_replaced_m_clip");
  EXPECT_EQ(clip->min, 0.0f);
  EXPECT_EQ(clip->max, 255.0f);
}

TEST(PassTransformToConv, AvgPoolingUsesTheWindowAsScale) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 2, 2, 2}, DataType::UInt8));
  // The pooling node carries no scale or zero point operands, so both zero points become 0. The
  // division by the 2x2 window sits in the input scale here, 1 / 4 = 0.25, while the output scale
  // stays 1.
  g.operators.emplace_back(ir::AvgPooling2d{x, T("p", {1, 2, 1, 1}, DataType::UInt8)});
  const auto mod = PassTransformToConv(testing::ModuleOf(g.operators));
  const InternalGraph& out = mod.functions.at("main");
  // Half of the four-value window is 2, negative because the output is UInt8.
  EXPECT_EQ(Find<ir::Int32VecConstant>(out, "AvgPoolBias1")->data, (std::vector<int32_t>{-2, -2}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(out, "conv_replaced_p_iz3")->data, std::vector<int32_t>{0});
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "conv_replaced_p_ris6")->data, (std::vector<float>{0.25f, 0.25f}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "conv_replaced_p_ros8")->data, std::vector<float>{1.0f});
  EXPECT_EQ(Find<ir::Int32VecConstant>(out, "conv_replaced_p_roz9")->data, std::vector<int32_t>{0});
}

// The weights are 2 output features by 3 inputs and hold the same six values in either type. The
// bias and the weight scales have one entry per output feature. A weight zero point other than 0
// serves the refusal check.
InternalGraph FcGraph(bool float_weights, int32_t weight_zero_point = 0) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 3}, DataType::Int8));
  if (float_weights) {
    g.operators.emplace_back(ir::FloatVecConstant{{1, 2, 3, 4, 5, 6}, T("w", {2, 3}, DataType::Float32)});
  } else {
    g.operators.emplace_back(ir::Int8VecConstant{{1, 2, 3, 4, 5, 6}, T("w", {2, 3}, DataType::Int8)});
  }
  const auto in = AddQp(g, "in", 0.5f, 1);
  const Tensor w_s = T("w_s", {2}, DataType::Float32);
  g.operators.emplace_back(ir::FloatVecConstant{{0.25f, 2.0f}, w_s});
  const Tensor w_z = testing::AddZeroPoint(g, "w_z", weight_zero_point);
  const Tensor bias = T("b", {2}, DataType::Int32);
  g.operators.emplace_back(ir::Int32VecConstant{{7, 8}, bias});
  const auto out = AddQp(g, "out", 0.1f, -4);
  // The operand has to repeat the type of the constant added above, since both describe the tensor
  // w.
  const Tensor w = float_weights ? T("w", {2, 3}, DataType::Float32) : T("w", {2, 3}, DataType::Int8);
  g.operators.emplace_back(ir::Fc{x, w, in.scale, in.zero_point, w_s, w_z, bias, out.scale, out.zero_point,
                                  T("f", {1, 2}, DataType::Int8)});
  return g;
}

TEST(PassTransformToConv, FcBecomesOneByOneConv) {
  for (const bool float_weights : {true, false}) {
    SCOPED_TRACE(float_weights);
    const auto mod = PassTransformToConv(testing::ModuleOf(FcGraph(float_weights).operators));
    const InternalGraph& g = mod.functions.at("main");
    // Float weights are first copied into the four-dimensional shape and then quantized, so the
    // convolution reads the Quantize node. Int8 weights need only the reshaped copy, which it
    // reads directly.
    const std::string weights_id = float_weights ? "QuantizeReplacedConstantReplaced_w" : "ConstantReplaced_w";
    if (float_weights) {
      const auto* copy = Find<ir::FloatVecConstant>(g, "ConstantReplaced_w");
      ASSERT_NE(copy, nullptr);
      // Two trailing dimensions of 1 turn the 2x3 matrix into two 1x1 kernels over three input
      // channels.
      EXPECT_EQ(copy->output.shape, testing::Dims({2, 3, 1, 1}));
      const auto* quantize = Find<ir::Quantize>(g, weights_id);
      ASSERT_NE(quantize, nullptr);
      // Axis 0 is the output feature axis, the one along which w_s has its two entries.
      EXPECT_EQ(quantize->axis, 0);
      EXPECT_EQ(quantize->output.type, DataType::Int8);
      EXPECT_EQ(quantize->scale.id, "w_s");
    } else {
      EXPECT_EQ(testing::CountOf<ir::Quantize>(g), 0);
      EXPECT_EQ(Find<ir::Int8VecConstant>(g, weights_id)->output.shape, testing::Dims({2, 3, 1, 1}));
    }
    const auto* conv = Find<ir::QuantizedConv2d>(g, "conv_replaced_f_out");
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->weights.id, weights_id);
    EXPECT_EQ(conv->groups, 1);
    EXPECT_EQ(conv->outputChannels, 2);
    // The node's own bias is reused as it is, unlike the mean, for which a new constant is
    // created.
    EXPECT_EQ(Find<ir::BiasAdd>(g, "conv_replaced_f_bias_out")->bias.id, "b");
    // Input scale times the per-feature weight scale.
    EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_f_ris4")->data, (std::vector<float>{0.125f, 1.0f}));
    // No new weights or bias constant uses up a number here, so the input zero point gets 1, where
    // the mean chain has 3.
    EXPECT_EQ(Find<ir::Int32VecConstant>(g, "conv_replaced_f_iz1")->data, std::vector<int32_t>{1});
  }
  // A weight zero point of 3 is refused rather than dropped.
  EXPECT_THROW(PassTransformToConv(testing::ModuleOf(FcGraph(false, 3).operators)), std::invalid_argument);
}

// Requantize fed by x_producer and read by a Concatenate or an Add.
InternalGraph RequantizeGraph(bool from_conv, bool into_concat) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 4, 2, 2}, DataType::Int32));
  Tensor input = x;
  // A BiasAdd as producer is enough to count as the end of a convolution; the graph holds no
  // convolution node.
  if (from_conv) {
    g.operators.emplace_back(ir::BiasAdd{x, T("b", {4}, DataType::Int32), T("ba", {1, 4, 2, 2}, DataType::Int32)});
    input = T("ba", {1, 4, 2, 2}, DataType::Int32);
  }
  const auto in = AddQp(g, "in", 0.5f, 0);
  const auto out = AddQp(g, "out", 0.25f, 3);
  const Tensor r = T("r", {1, 4, 2, 2});
  g.operators.emplace_back(ir::Requantize{input, in.scale, in.zero_point, out.scale, out.zero_point, r});
  const Tensor y = testing::AddVar(g, T("y", {1, 4, 2, 2}));
  if (into_concat) {
    g.operators.emplace_back(ir::Concatenate{{r, y}, 1, T("c", {1, 8, 2, 2}, DataType::Int8)});
  } else {
    g.operators.emplace_back(ir::AddOp{r, y, T("c", {1, 4, 2, 2})});
  }
  return g;
}

TEST(PassTransformToConv, RequantizeIsReplacedOnlyBeforeConcatOrUpsampleAndNotAfterConv) {
  struct Case {
    bool from_conv;
    bool into_concat;
    bool replaced;
  };
  // Only the first case is replaced. In the second the reader is an Add, and in the third the
  // reader fits but the input comes from a BiasAdd.
  const Case kCases[] = {{false, true, true}, {false, false, false}, {true, true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.from_conv) + std::to_string(c.into_concat));
    const auto mod = PassTransformToConv(testing::ModuleOf(RequantizeGraph(c.from_conv, c.into_concat).operators));
    const InternalGraph& g = mod.functions.at("main");
    // The id r survives in both outcomes, so the kind of node found under it tells them apart: the
    // original Requantize, or the Cast that ends a chain.
    EXPECT_EQ(Find<ir::Requantize>(g, "r") != nullptr, !c.replaced);
    EXPECT_EQ(Find<ir::Cast>(g, "r") != nullptr, c.replaced);
  }
  const auto mod = PassTransformToConv(testing::ModuleOf(RequantizeGraph(false, true).operators));
  const InternalGraph& g = mod.functions.at("main");
  // The kernel is 1x1 with one group per channel. With a window of 1 the bias is 1 / 2 = 0 in
  // whole numbers, and the scales 0.5 and 0.25 go through without a factor.
  EXPECT_EQ(Find<ir::Int8VecConstant>(g, "ReqReplWeights0")->output.shape, testing::Dims({4, 1, 1, 1}));
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "ReqReplBias1")->data, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(Find<ir::QuantizedConv2d>(g, "conv_replaced_r_out")->groups, 4);
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_r_ris6")->data, std::vector<float>(4, 0.5f));
  EXPECT_EQ(Find<ir::FloatVecConstant>(g, "conv_replaced_r_ros8")->data, std::vector<float>{0.25f});
  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "conv_replaced_r_roz9")->data, std::vector<int32_t>{3});
}

TEST(PassTransformToConvDeathTest, MissingConstantIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With node 1 gone, the mean still names in_s but nothing produces it, so the lookup of its
  // value has to be refused.
  InternalGraph g = MeanGraph(DataType::Int8);
  g.operators.erase(g.operators.begin() + 1);  // the input scale
  EXPECT_THAT(ruvo::testing::RefusalOf<std::invalid_argument>([&] { PassTransformToConv(testing::ModuleOf(g.operators)); }),
              ::testing::ContainsRegex("Could not find node in graph"));
}

}  // namespace
}  // namespace ruvo::compile

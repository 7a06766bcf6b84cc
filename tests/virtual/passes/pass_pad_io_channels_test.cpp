/*
 * Checks that channel counts are rounded up to a multiple of the architecture's lanes, and that
 * constants are filled to match. The tests build graphs by hand, run the pass with a chosen lane
 * count from Lanes, and compare shapes and constant data by tensor id. Shapes and data have to
 * move together: widened weights, biases and scales must still line up with the channels they
 * belong to. Added weight and bias entries are 0, while one-value float scales are repeated across
 * the lanes.
 */
#include "virtual/passes/pass_pad_io_channels.h"

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::Dims;
using testing::Find;
using testing::Conv;
using testing::Scalar;
using testing::T;

// Takes a complete architecture from its text form and overrides the channel count alone, so that
// each test picks its own rounding unit.
vyn::Arch Lanes(int32_t channels) {
  vyn::Arch arch = vyn::Arch::FromString("arch: VYNK101S0001").value();
  arch.channels = channels;
  return arch;
}

// x [1,24,8,8] -> conv 1x1 (8 outputs) -> bias -> requantize -> act(out)
InternalGraph ConvGraph() {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 24, 8, 8}, DataType::Int8));
  // Its 3 channels are fewer than one block of 16 lanes, which takes a different path from the 24
  // channels of "x".
  const Tensor small = testing::AddVar(g, T("small", {1, 3, 8, 8}, DataType::Int8));
  g.operators.emplace_back(ir::FloatVecConstant{{0.5f}, Scalar("is", DataType::Float32)});
  g.operators.emplace_back(ir::Int32VecConstant{{0}, Scalar("iz", DataType::Int32)});
  g.operators.emplace_back(ir::FloatVecConstant{{0.25f}, Scalar("ws", DataType::Float32)});
  g.operators.emplace_back(ir::Int32VecConstant{{0}, Scalar("wz", DataType::Int32)});
  const Tensor w = T("w", {8, 24, 1, 1}, DataType::Int8);
  // 8 * 24 * 1 * 1 = 192 weights, all 1, so that the zeros added by padding can be told apart from
  // source values later.
  g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(192, 1), w});
  const Tensor c = T("c", {1, 8, 8, 8}, DataType::Int32);
  g.operators.emplace_back(Conv(x, w, 1, 8, c));
  const Tensor w_small = T("w_small", {8, 3, 1, 1}, DataType::Int8);
  g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(24, 1), w_small});
  g.operators.emplace_back(Conv(small, w_small, 1, 8, T("c_small", {1, 8, 8, 8}, DataType::Int32)));
  const Tensor bias = T("bias", {8}, DataType::Int32);
  g.operators.emplace_back(ir::Int32VecConstant{std::vector<int32_t>(8, 5), bias});
  const Tensor ba = T("ba", {1, 8, 8, 8}, DataType::Int32);
  g.operators.emplace_back(ir::BiasAdd{c, bias, ba});
  const Tensor r = T("r", {1, 8, 8, 8}, DataType::Int8);
  // Shares the four scale and zero-point constants above. They are rank-0 tensors here, so the
  // pass has to widen the data behind them without upsetting this second reader.
  g.operators.emplace_back(ir::Requantize{ba, Scalar("is", DataType::Float32), Scalar("iz", DataType::Int32),
                                          Scalar("ws", DataType::Float32), Scalar("wz", DataType::Int32), r});
  testing::AddOutputs(g, {r, T("c_small", {1, 8, 8, 8}, DataType::Int32)});
  return g;
}

TEST(PassPadIoChannels, PadsInputsConvolutionsAndOutputsToTheLanes) {
  const auto once = PassPadIoChannels(testing::ModuleOf(ConvGraph().operators), Lanes(16));
  const InternalGraph& g = once.functions.at("main");
  // 24 rounds up to 2 * 16 = 32. The 3-channel input below keeps its shape, since it is smaller
  // than a single block.
  EXPECT_EQ(Find<ir::Var>(g, "x")->output.shape, Dims({1, 32, 8, 8}));
  EXPECT_EQ(Find<ir::Var>(g, "small")->output.shape, Dims({1, 3, 8, 8}));

  const auto* conv = Find<ir::QuantizedConv2d>(g, "c");
  EXPECT_EQ(conv->input.shape, Dims({1, 32, 8, 8}));
  // Outputs go from 8 to 16 and inputs from 24 to 32. The weights must follow both, along with the
  // outputChannels field, or the convolution would contradict its own tensors.
  EXPECT_EQ(conv->weights.shape, Dims({16, 32, 1, 1}));
  EXPECT_EQ(conv->output.shape, Dims({1, 16, 8, 8}));
  EXPECT_EQ(conv->outputChannels, 16);
  EXPECT_EQ(conv->weight_scale.shape, Dims({16}));
  // A model input narrower than the lanes is widened where the conv reads it.
  const auto* narrow = Find<ir::QuantizedConv2d>(g, "c_small");
  EXPECT_EQ(narrow->input.shape, Dims({1, 16, 8, 8}));
  // The 3 input channels become 16 on the weight side as well, matching the widened view of
  // "small" although the Var itself still declares 3.
  EXPECT_EQ(narrow->weights.shape, Dims({16, 16, 1, 1}));

  const auto* w = Find<ir::Int8VecConstant>(g, "w");
  EXPECT_EQ(w->output.shape, Dims({16, 32, 1, 1}));
  // 16 * 32 = 512. This is an ASSERT because the loop below relies on the size.
  ASSERT_EQ(w->data.size(), 512u);
  for (size_t i = 0; i < w->data.size(); ++i) {
    // Rows are now 32 long, so i / 32 is the output channel and i % 32 the input channel. Index 23
    // is a source weight, 24 is padding, 32 starts row 1 with a source weight, and from 256 on
    // (row 8) everything is padding. Appending zeros at the end of the old data would fail this,
    // because each row needs its own gap.
    const bool source = i / 32 < 8 && i % 32 < 24;
    ASSERT_EQ(w->data[i], source ? 1 : 0) << i;
  }
  // The widened weight scale keeps its own rank-0 tensor and holds its value in every lane.
  const auto* ws = Find<ir::FloatVecConstant>(g, "ws");
  EXPECT_EQ(ws->output.shape.rank, 0);
  EXPECT_EQ(ws->data, std::vector<float>(16, 0.25f));

  EXPECT_EQ(Find<ir::Int32VecConstant>(g, "bias")->data,
            (std::vector<int32_t>{5, 5, 5, 5, 5, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Find<ir::BiasAdd>(g, "ba")->output.shape, Dims({1, 16, 8, 8}));
  // Kinds without a lane layout keep their shapes.
  EXPECT_EQ(Find<ir::Requantize>(g, "r")->input.shape, Dims({1, 8, 8, 8}));
  const auto* out = g.operators.back().get<ir::OutputNode>();
  EXPECT_EQ(out->outputs[0].shape, Dims({1, 16, 8, 8}));
  EXPECT_TRUE(g.qparams.empty());

  // Running the pass on its own result must change nothing: every widened count is already a
  // multiple of 16, and constants that were filled must not be filled again.
  const auto twice = PassPadIoChannels(once, Lanes(16));
  EXPECT_EQ(twice.functions.at("main").operators, g.operators);
}

// The convolution reads the concatenation directly, or through the Pad that a
// padded convolution brings and that is folded into it later.
TEST(PassPadIoChannels, ConcatenationPartsAreAlignedOneByOne) {
  for (const bool through_pad : {false, true}) {
    SCOPED_TRACE(through_pad ? "through a Pad" : "direct");
    InternalGraph g;
    const Tensor a = testing::AddVar(g, T("a", {1, 24, 4, 4}, DataType::Int8));
    const Tensor b = testing::AddVar(g, T("b", {1, 40, 4, 4}, DataType::Int8));
    const Tensor cat = T("cat", {1, 64, 4, 4}, DataType::Int8);
    // The total of 24 + 40 = 64 is already a multiple of 16, so rounding the total alone would
    // change nothing. Rounding the parts gives 32 + 48 = 80, which is what tells the two methods
    // apart.
    g.operators.emplace_back(ir::Concatenate{{a, b}, 1, cat});
    Tensor read = cat;
    if (through_pad) {
      read = T("padded", {1, 64, 6, 6}, DataType::Int8);
      g.operators.emplace_back(ir::Pad{cat, ir::Padding{1, 1, 1, 1}, 0.0, read});
    }
    const Tensor w = T("w", {1, 64, 1, 1}, DataType::Int8);
    std::vector<int8_t> values(64);
    // Weight i holds i + 1, so each value names the channel it came from and a shifted weight
    // shows up. The largest, 64, fits in int8.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(i + 1);
    g.operators.emplace_back(ir::Int8VecConstant{values, w});
    g.operators.emplace_back(Conv(read, w, 1, 1, T("c", {1, 1, 4, 4}, DataType::Int32)));
    const auto mod = PassPadIoChannels(testing::ModuleOf(g.operators), Lanes(16));
    const InternalGraph& out = mod.functions.at("main");
    const auto* concat = Find<ir::Concatenate>(out, "cat");
    EXPECT_EQ(concat->inputs[0].shape, Dims({1, 32, 4, 4}));
    EXPECT_EQ(concat->inputs[1].shape, Dims({1, 48, 4, 4}));
    // The sum of the aligned parts. Everything that reads the concatenation has to adopt 80 and
    // not its own rounding of 64.
    EXPECT_EQ(concat->output.shape, Dims({1, 80, 4, 4}));
    // The Pad adds one row or column on each side, 4 + 1 + 1 = 6. Alignment touches the channel
    // axis and leaves these sizes alone.
    const int32_t side = through_pad ? 6 : 4;
    EXPECT_EQ(Find<ir::QuantizedConv2d>(out, "c")->input.shape, Dims({1, 80, side, side}));
    const auto* weights = Find<ir::Int8VecConstant>(out, "w");
    EXPECT_EQ(weights->output.shape, Dims({16, 80, 1, 1}));
    // Row 0: 24 values, 8 zeros, 40 values, 8 zeros.
    EXPECT_EQ(weights->data[23], 24);
    EXPECT_EQ(weights->data[24], 0);
    EXPECT_EQ(weights->data[32], 25);
    EXPECT_EQ(weights->data[71], 64);
    EXPECT_EQ(weights->data[72], 0);
  }
}

TEST(PassPadIoChannels, DepthwiseAndActLayers) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 24, 4, 4}, DataType::Int8));
  const Tensor w = T("w", {24, 1, 3, 3}, DataType::Int8);
  g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(216, 2), w});
  const Tensor c = T("c", {1, 24, 4, 4}, DataType::Int32);
  g.operators.emplace_back(Conv(x, w, 24, 24, c));
  g.operators.emplace_back(ir::FloatVecConstant{{0.5f}, Scalar("act_is", DataType::Float32)});
  const Tensor bias = T("bias", {24}, DataType::Int32);
  ir::ActRegular act;
  act.input = c;
  act.bias = bias;
  act.input_scale = Scalar("act_is", DataType::Float32);
  act.output = T("act", {1, 24, 4, 4}, DataType::Int8);
  g.operators.emplace_back(act);
  const auto mod = PassPadIoChannels(testing::ModuleOf(g.operators), Lanes(16));
  const InternalGraph& out = mod.functions.at("main");
  const auto* conv = Find<ir::QuantizedConv2d>(out, "c");
  // In a depthwise layer the groups equal the channels, so groups, output channels and the first
  // weight dimension all move from 24 to 32 together. The second weight dimension stays 1.
  EXPECT_EQ(conv->groups, 32);
  EXPECT_EQ(conv->outputChannels, 32);
  EXPECT_EQ(conv->weights.shape, Dims({32, 1, 3, 3}));
  EXPECT_EQ(conv->output.shape, Dims({1, 32, 4, 4}));
  // Depthwise weight scales stay as they are.
  EXPECT_EQ(conv->weight_scale.shape.rank, 0);
  // 24 * 9 = 216 source weights and 32 * 9 = 288 after padding. Each channel's 9 weights are
  // contiguous, so the zeros can simply follow at the end, unlike the plain convolution's rows.
  std::vector<int8_t> want(216, 2);
  want.resize(288, 0);
  EXPECT_EQ(Find<ir::Int8VecConstant>(out, "w")->data, want);

  const auto* merged = Find<ir::ActRegular>(out, "act");
  // The scale is sized by the lanes, 16, whereas the bias is sized by the padded channels, 32.
  EXPECT_EQ(merged->input_scale.shape, Dims({16}));
  EXPECT_EQ(merged->bias.shape, Dims({32}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "act_is")->data, std::vector<float>(16, 0.5f));
}

TEST(PassPadIoChannels, OneValueScalesHoldTheirValueInEveryLane) {
  // A per-tensor scale padded with zeros gave every lane but the first a
  // scale of 0: those channels came out at their zero point.
  InternalGraph g;
  // No layer reads these three constants, so the test shows how the pass treats a constant by its
  // kind and length alone.
  g.operators.emplace_back(ir::FloatVecConstant{{0.5f}, T("one", {1}, DataType::Float32)});
  g.operators.emplace_back(ir::FloatVecConstant{{0.5f, 0.25f}, T("two", {2}, DataType::Float32)});
  g.operators.emplace_back(ir::Int32VecConstant{{3}, T("zp", {1}, DataType::Int32)});
  const auto mod = PassPadIoChannels(testing::ModuleOf(g.operators), Lanes(4));
  const InternalGraph& out = mod.functions.at("main");
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "one")->data, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "one")->output.shape, Dims({4}));
  // Two values already belong to separate channels, so they are not repeated and the remaining
  // lanes get 0. Repetition is for lists of length one.
  EXPECT_EQ(Find<ir::FloatVecConstant>(out, "two")->data, (std::vector<float>{0.5f, 0.25f, 0.0f, 0.0f}));
  // An integer constant is filled with zeros even when it holds one value, in contrast to the
  // float scale above.
  EXPECT_EQ(Find<ir::Int32VecConstant>(out, "zp")->data, (std::vector<int32_t>{3, 0, 0, 0}));
}

TEST(PassPadIoChannels, Refusals) {
  const auto mod = testing::ModuleOf(ConvGraph().operators);
  // With zero lanes there is no multiple to round up to, so the count is rejected.
  EXPECT_THROW(PassPadIoChannels(mod, Lanes(0)), std::invalid_argument);
  InternalGraph scalar_bias;
  // A rank-0 bias has no channel axis that could be padded. EXPECT_THROW also accepts subclasses
  // of std::logic_error here.
  scalar_bias.operators.emplace_back(
      ir::BiasAdd{T("d", {1, 4, 2, 2}, DataType::Int32), Scalar("b", DataType::Int32), T("o", {1, 4, 2, 2}, DataType::Int32)});
  EXPECT_THROW(PassPadIoChannels(testing::ModuleOf(scalar_bias.operators), Lanes(16)), std::logic_error);
  ir::InternalModule empty;
  // The function exists but has no nodes, which is refused with an exception rather than returned
  // unchanged.
  empty.AddFunction("main");
  EXPECT_THROW(PassPadIoChannels(empty, Lanes(16)), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile

/*
 * Checks when a channel concatenation is rewritten into a convolution with identity weights, and
 * what the rewritten chain looks like. ConcatGraph joins two inputs and attaches the chosen
 * reader. The pass then runs with a 16-channel architecture, and the tests look at which node
 * writes "cat" afterwards. In the packed form the data runs from a renamed concatenation through
 * the convolution and a Clip to a Cast that writes "cat", so readers of that id need no change.
 */
#include "virtual/passes/pass_pack_concat_channels.h"

#include <gtest/gtest.h>

#include "support/layer_params_fixture.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::Dims;
using testing::Find;
using testing::T;

// The readers differ in whether a plain convolution is the sole consumer of the concatenation,
// directly or behind a Pad. That is the case in which the concatenation stays.
enum class Reader { kOutput, kConv, kConvThroughPad, kDepthwise, kConvAndPool };

// a [1,first,4,4] and b [1,8,4,4] concatenated into "cat", read by `reader`.
InternalGraph ConcatGraph(int32_t first, Reader reader) {
  InternalGraph g;
  const int32_t channels = first + 8;
  const Tensor a = testing::AddVar(g, T("a", {1, first, 4, 4}, DataType::UInt8));
  const Tensor b = testing::AddVar(g, T("b", {1, 8, 4, 4}, DataType::UInt8));
  const Tensor cat = T("cat", {1, channels, 4, 4}, DataType::UInt8);
  g.operators.emplace_back(ir::Concatenate{{a, b}, 1, cat});
  const Tensor w = T("w", {4, channels, 1, 1}, DataType::Int8);
  const Tensor dw = T("dw", {channels, 1, 1, 1}, DataType::Int8);
  const Tensor c = T("c", {1, 4, 4, 4}, DataType::Int32);
  switch (reader) {
    // Returns early because this graph has no "c" for the shared output list at the end to name.
    case Reader::kOutput:
      testing::AddOutputs(g, {cat});
      return g;
    case Reader::kConv:
      g.operators.emplace_back(testing::Conv(cat, w, 1, 4, c));
      break;
    case Reader::kConvThroughPad: {
      const Tensor padded = T("padded", {1, channels, 6, 6}, DataType::UInt8);
      g.operators.emplace_back(ir::Pad{cat, ir::Padding{1, 1, 1, 1}, 0.0, padded});
      g.operators.emplace_back(testing::Conv(padded, w, 1, 4, T("c", {1, 4, 6, 6}, DataType::Int32)));
      break;
    }
    // One group per channel, so each weight slice sees a single input channel, unlike the plain
    // convolution, whose groups argument is 1.
    case Reader::kDepthwise:
      g.operators.emplace_back(
          testing::Conv(cat, dw, channels, channels, T("c", {1, channels, 4, 4}, DataType::Int32)));
      break;
    case Reader::kConvAndPool:
      g.operators.emplace_back(testing::Conv(cat, w, 1, 4, c));
      g.operators.emplace_back(
          ir::MaxPool2d{cat, 2, 2, {2, 2}, {0, 0, 0, 0}, T("pool", {1, channels, 2, 2}, DataType::UInt8)});
      break;
  }
  testing::AddOutputs(g, {T("c", {1, 4, 4, 4}, DataType::Int32)});
  return g;
}

TEST(PassPackConcatChannels, PacksForEveryReaderButAPlainConvolution) {
  struct Case {
    const char* name;
    int32_t first;
    Reader reader;
    bool packed;
  };
  // With first = 16 the second part starts at channel 16, on a block boundary, and nothing needs
  // packing. With first = 4 it starts at channel 4, inside the first block of 16. The last row
  // shows that one reader of another kind is enough to bring the packing back.
  const Case kCases[] = {
      {"whole lane blocks ahead of the last part", 16, Reader::kOutput, false},
      {"model output", 4, Reader::kOutput, true},
      {"plain convolution", 4, Reader::kConv, false},
      {"plain convolution behind a Pad", 4, Reader::kConvThroughPad, false},
      {"depthwise convolution", 4, Reader::kDepthwise, true},
      {"a pooling beside a convolution", 4, Reader::kConvAndPool, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto mod =
        PassPackConcatChannels(testing::ModuleOf(ConcatGraph(c.first, c.reader).operators), testing::ParamArch(16));
    const InternalGraph& g = mod.functions.at("main");
    // "cat" must have exactly one kind of producer: the Concatenate if the graph was left alone,
    // the Cast if it was packed. Checking both catches a pass that removes one without adding the
    // other.
    EXPECT_EQ(Find<ir::Concatenate>(g, "cat") == nullptr, c.packed);
    EXPECT_EQ(Find<ir::Cast>(g, "cat") != nullptr, c.packed);
  }
}

// The identity reads the concatenation under a fresh id and writes the
// concatenation's own tensor; an id already taken is not reused.
TEST(PassPackConcatChannels, IdentityConvolutionWritesTheConcatenationsTensor) {
  InternalGraph g = ConcatGraph(4, Reader::kOutput);
  // This unused input occupies the id "cat_parts", which forces the pass to move on to
  // "cat_parts0".
  g.operators.insert(g.operators.begin(), ir::InternalOperator{ir::Var{T("cat_parts", {1, 1, 4, 4}, DataType::UInt8)}});
  const auto mod = PassPackConcatChannels(testing::ModuleOf(g.operators), testing::ParamArch(16));
  const InternalGraph& out = mod.functions.at("main");
  const auto* parts = Find<ir::Concatenate>(out, "cat_parts0");
  ASSERT_NE(parts, nullptr);
  EXPECT_EQ(parts->output.shape, Dims({1, 12, 4, 4}));

  const ir::QuantizedConv2d* conv = nullptr;
  for (const auto& node : out.operators) {
    // The source graph has no convolution with this reader, so one found here was put in by the
    // pass.
    if (const auto* c = node.get<ir::QuantizedConv2d>()) conv = c;
  }
  ASSERT_NE(conv, nullptr);
  EXPECT_EQ(conv->input.id, "cat_parts0");
  // A single group lets each output channel draw on all 4 + 8 = 12 inputs, and the identity
  // weights then pick the one with the same index.
  EXPECT_EQ(conv->groups, 1);
  const auto* weights = Find<ir::Int8VecConstant>(out, conv->weights.id);
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->output.shape, Dims({12, 12, 1, 1}));
  // Row 5 of the 12 x 12 identity.
  const std::vector<int8_t> row(weights->data.begin() + 60, weights->data.begin() + 72);
  // Row 5 starts at 5 * 12 = 60 and ends before 72. Its single 1 sits at column 5, so output
  // channel 5 copies input channel 5.
  EXPECT_EQ(row, (std::vector<int8_t>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  const auto* cast = Find<ir::Cast>(out, "cat");
  ASSERT_NE(cast, nullptr);
  EXPECT_EQ(cast->output.type, DataType::UInt8);
  // Walks backwards from the Cast through its input id. The Clip has to come first so that values
  // are held within 0 to 255 before they are narrowed to UInt8.
  const auto* clip = Find<ir::Clip>(out, cast->input.id);
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->min, 0.0f);
  EXPECT_EQ(clip->max, 255.0f);
}

}  // namespace
}  // namespace ruvo::compile

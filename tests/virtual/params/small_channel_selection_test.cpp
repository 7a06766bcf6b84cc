/*
 * Checks which tensors are chosen for the small-channel layout. Most cases build a one-function
 * module, run GetSmallChannelsOptNodes on it and compare the resulting set of names. A model input
 * qualifies through its own channel count and through its readers: plain convolutions, directly or
 * behind a single upsampling, in which case the upsampled tensor is chosen too. The last test
 * calls the per-input check InputCanBeDuplicated directly.
 */
#include "virtual/params/small_channel_selection.h"

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/layer_params_fixture.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::T;

Tensor UInt8Input(InternalGraph& g, int32_t channels) {
  return testing::AddVar(g, T("x", {1, channels, 8, 8}, DataType::UInt8));
}

// The weights have 32 input channels whatever the input tensor has, so the cases differ only in
// the channel count of the tensor's shape.
void PlainConv(InternalGraph& g, const Tensor& in, const std::string& out) {
  testing::AddConvLayer(g, in, out, {32, 32, 3, 3}, std::vector<int8_t>(32 * 32 * 9, 1));
}

Tensor Upsample(InternalGraph& g, const Tensor& in, const std::string& out) {
  // The channel count is carried over from the input, so an upsampled tensor is as narrow as its
  // source. The 16 x 16 size is fixed, even when upsamplings are chained.
  const Tensor t = T(out, {1, in.shape.shape[1], 16, 16}, DataType::UInt8);
  g.operators.emplace_back(ir::Upsampling{in, {}, {}, "nearest_neighbor", "asymmetric", t});
  return t;
}

TEST(SmallChannelSelection, ChoosesFewChannelInputsThatOnlyPlainConvolutionsRead) {
  struct Case {
    const char* name;
    std::function<void(InternalGraph&)> build;
    SmallChannelSet want;
  };
  const std::vector<Case> cases = {
      {"3 channels, plain conv", [](InternalGraph& g) { PlainConv(g, UInt8Input(g, 3), "c"); }, {"x"}},
      {"8 channels", [](InternalGraph& g) { PlainConv(g, UInt8Input(g, 8), "c"); }, {"x"}},
      {"9 channels: above data_row_merge", [](InternalGraph& g) { PlainConv(g, UInt8Input(g, 9), "c"); }, {}},
      {"32 channels: not below channels", [](InternalGraph& g) { PlainConv(g, UInt8Input(g, 32), "c"); }, {}},
      {"conv and max pool",
       [](InternalGraph& g) {
         const Tensor x = UInt8Input(g, 3);
         // The convolution alone would qualify "x"; the pooling that reads the same tensor rules
         // it out.
         PlainConv(g, x, "c");
         g.operators.emplace_back(ir::MaxPool2d{x, 2, 2, {2, 2}, {}, T("p", {1, 3, 4, 4})});
       },
       {}},
      {"through one upsampling",
       [](InternalGraph& g) { PlainConv(g, Upsample(g, UInt8Input(g, 3), "u"), "c"); },
       {"u", "x"}},
      {"through two upsamplings",
       [](InternalGraph& g) { PlainConv(g, Upsample(g, Upsample(g, UInt8Input(g, 3), "u1"), "u2"), "c"); },
       {}},
      {"dilated conv",
       [](InternalGraph& g) {
         // 32 * 32 * 9 = 9216 weights; only the dilations set this layer apart from the accepted
         // one.
         testing::AddConvLayer(g, UInt8Input(g, 3), "c", {32, 32, 3, 3}, std::vector<int8_t>(9216), 1, {2, 2});
       },
       {}},
      {"grouped conv",
       [](InternalGraph& g) {
         // With two groups each output reads 16 inputs, so 32 * 16 * 9 = 4608 weights.
         testing::AddConvLayer(g, UInt8Input(g, 3), "c", {32, 16, 3, 3}, std::vector<int8_t>(4608), 2);
       },
       {}},
      {"transposed conv",
       [](InternalGraph& g) {
         testing::AddConvLayer<ir::QuantizedTransConv2d>(g, UInt8Input(g, 3), "c", {32, 32, 3, 3},
                                                          std::vector<int8_t>(9216));
       },
       {}},
      {"upsampling of a non-input",
       [](InternalGraph& g) {
         // The model input has 32 channels and cannot qualify itself. "u" has 3, but its source
         // "r" is computed by the ReLU, so neither is chosen.
         const Tensor x = UInt8Input(g, 32);
         g.operators.emplace_back(ir::ReLU{x, T("r", {1, 3, 8, 8})});
         PlainConv(g, Upsample(g, T("r", {1, 3, 8, 8}), "u"), "c");
       },
       {}},
      {"upsampling reading itself",
       [](InternalGraph& g) {
         // "u" is both input and output of the upsampling, so following producers must not loop
         // forever, and no model input is ever reached.
         const Tensor u = T("u", {1, 3, 8, 8}, DataType::UInt8);
         PlainConv(g, Upsample(g, u, "u"), "c");
       },
       {}},
      {"unread input", [](InternalGraph& g) { UInt8Input(g, 3); }, {"x"}},
      {"input that is a model output",
       [](InternalGraph& g) {
         // The convolution is an acceptable reader, but being a model output as well keeps "x" out
         // of the set.
         const Tensor x = UInt8Input(g, 3);
         PlainConv(g, x, "c");
         testing::AddOutputs(g, {x});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InternalGraph g;
    c.build(g);
    ir::InternalModule mod;
    // The module receives a copy of the graph, so it has to be fully built before this assignment.
    mod.functions["main"] = g;
    EXPECT_EQ(GetSmallChannelsOptNodes(mod, testing::ParamArch(32)), c.want);
  }
}

// Each function has its own graph and its own input, and the names found in both end up in one
// set.
TEST(SmallChannelSelection, TakesTheUnionOverFunctions) {
  ir::InternalModule mod;
  InternalGraph& a = mod.AddFunction("a");
  PlainConv(a, UInt8Input(a, 3), "c");
  InternalGraph& b = mod.AddFunction("b");
  PlainConv(b, testing::AddVar(b, T("y", {1, 4, 8, 8})), "c");
  EXPECT_EQ(GetSmallChannelsOptNodes(mod, testing::ParamArch(32)), (SmallChannelSet{"x", "y"}));
}

// The channel count is the second dimension, which the shape {3} lacks. A name the graph does not
// know raises the same exception type instead of returning false.
TEST(SmallChannelSelection, ModelInputOfRankOneIsOutOfRange) {
  InternalGraph g;
  testing::AddVar(g, T("x", {3}));
  const Relations rel(g);
  EXPECT_THROW(InputCanBeDuplicated(rel, testing::ParamArch(32), "x"), std::out_of_range);
  EXPECT_THROW(InputCanBeDuplicated(rel, testing::ParamArch(32), "missing"), std::out_of_range);
}

}  // namespace
}  // namespace ruvo::compile

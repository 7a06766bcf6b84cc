/*
 * Runs the complete fusion pass list on two models from ModelBuilder and checks which operators
 * are left. The first test expects one convolution with its act, the second expects both adds of a
 * residual model to be merged. Expected ids follow from the order of the builder calls.
 */
#include <gtest/gtest.h>

#include "fusion_models.h"
#include "virtual/rewrite/pattern_matching.h"

namespace ruvo::compile {
namespace {

using testing::ModelBuilder;

// The operator kinds of the graph, constants left out.
std::vector<int32_t> NonConstantKinds(const ir::InternalGraph& g) {
  std::vector<int32_t> kinds;
  for (const auto& node : g.operators) {
    // Constants are skipped because the passes add and drop them, which would tie the expected
    // list to details unrelated to fusion.
    if (!node.is<ir::FloatVecConstant>() && !node.is<ir::Int32VecConstant>() && !node.is<ir::Int8VecConstant>()) {
      kinds.push_back(static_cast<int32_t>(node.index()));
    }
  }
  return kinds;
}

const vyn::Arch kPipelineArch = vyn::Arch::FromString("arch: VYNK101S0001").value();

TEST(FusionPipeline, ConvRequantizeClipBecomesConvAndActRegular) {
  ModelBuilder m;
  const ir::Tensor x = m.Input("x", {1, 4, 4, 4}, 0.1f, -3);
  const ir::Tensor out = m.Clip(m.ConvRequantize(x, 4, 0.05f, 2), 2, 122);
  const ir::InternalGraph g = testing::OnlyGraph(testing::RunFusionPasses(m.Finish({out}), kPipelineArch, {"x"}));
  EXPECT_EQ(NonConstantKinds(g), (std::vector<int32_t>{OpId<ir::Var>(), OpId<ir::QuantizedConv2d>(),
                                                      OpId<ir::ActRegular>(), OpId<ir::OutputNode>()}));
  const auto* act = testing::Find<ir::ActRegular>(g, out.id);
  ASSERT_NE(act, nullptr);
  EXPECT_EQ(act->clip_min, 2);
  EXPECT_EQ(act->clip_max, 122);
  // The builder gives its convolution no bias, so this id shows that the pipeline inserted one for
  // conv0.
  EXPECT_EQ(act->bias.id, "inserted_biasadd_conv0_bias");
}

TEST(FusionPipeline, ResidualBlocksBecomeActResidual) {
  ModelBuilder m;
  const ir::Tensor x = m.Input("x", {1, 4, 4, 4}, 0.1f, -3);
  const ir::Tensor a = m.Clip(m.ConvRequantize(x, 4, 0.1f, -3), -128, 127);
  const ir::Tensor s1 = m.Add(a, x, 0.15f, 1);
  const ir::Tensor s2 = m.Add(m.MaxPool(s1), s1, 0.2f, 0);  // needs an identity chain
  const ir::InternalGraph g = testing::OnlyGraph(testing::RunFusionPasses(m.Finish({s2}), kPipelineArch, {"x"}));
  EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(g), 0);
  EXPECT_EQ(testing::CountOf<ir::ActResidual>(g), 2);
  EXPECT_EQ(testing::CountOf<ir::ActRegular>(g), 0);
  // The builder numbers its nodes conv0, req1, clip2, add3, pool4 and add5, which is where pool4
  // in this id comes from.
  EXPECT_EQ(testing::Find<ir::ActResidual>(g, s2.id)->input0.id, "fake_conv_pool4_0_out");
  testing::ExpectTopological(g);
}

}  // namespace
}  // namespace ruvo::compile

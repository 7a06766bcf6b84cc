/*
 * Checks the pass that replaces a clip on 8-bit tensors with a convolution followed by an
 * activation layer that does the clamping. Each test builds a graph of one input, one clip and one
 * output, runs the pass for a given architecture, and finds the new activation under the clip's
 * output id y. From there it follows the activation's input back to the convolution and reads the
 * constants that both use.
 */
#include "virtual/passes/pass_map_clip_to_act.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::ArchOf;
using testing::Find;
using testing::T;

template <typename Constant>
auto ValuesOf(const InternalGraph& g, const Tensor& t) {
  const auto* constant = Find<Constant>(g, t.id);
  EXPECT_NE(constant, nullptr) << t.id;
  // A missing constant has already been recorded as a failure, so an empty vector is returned to
  // let the test go on without reading through null.
  return constant == nullptr ? decltype(constant->data){} : constant->data;
}

// The convolution has one group per channel and weights of 1, so it copies x. The bias subtracts
// clip_min and the output zero point adds it back: with bounds 3 and 255, the value 10 becomes 7
// and then 10 again, while 1 becomes -2, then 1, and is clamped up to 3.
TEST(MapClipToActRegular, TheLayerSubtractsAndRestoresTheLowerBound) {
  struct Case {
    const char* name;
    DataType type;
    float min, max;
    int32_t clip_min, clip_max;  // the layer's bounds, its zero point the first
  };
  // Bounds are cut to the type's range, so -5 and 300 become 0 and 255 for UInt8, and fractions
  // are dropped, so 2.9 becomes 2. If the upper bound lies below the lower one, it is raised to
  // it: 10 and 5 give 10 and 10.
  const Case kCases[] = {
      {"relu at zero point 3", DataType::UInt8, 3.0f, 255.0f, 3, 255},
      {"bounds beyond the type", DataType::UInt8, -5.0f, 300.0f, 0, 255},
      {"fractions truncate", DataType::UInt8, 2.9f, 99.9f, 2, 99},
      {"empty range keeps its lower bound", DataType::UInt8, 10.0f, 5.0f, 10, 10},
      {"int8", DataType::Int8, -20.0f, 100.0f, -20, 100},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    InternalGraph g;
    const Tensor x = testing::AddVar(g, T("x", {1, 2, 3, 3}, c.type));
    const Tensor y = T("y", {1, 2, 3, 3}, c.type);
    g.operators.emplace_back(ir::Clip{c.min, c.max, x, y});
    testing::AddOutputs(g, {y});
    const InternalGraph mapped = testing::OnlyGraph(PassMapClipToActRegular(testing::ModuleOf(g.operators),
                                                                           ArchOf("VYNK101S0001")));
    EXPECT_EQ(testing::CountOf<ir::Clip>(mapped), 0);
    const auto* act = Find<ir::ActRegular>(mapped, "y");
    ASSERT_NE(act, nullptr);
    const auto* conv = Find<ir::QuantizedConv2d>(mapped, act->input.id);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->input.id, "x");
    EXPECT_EQ(conv->groups, 2);
    EXPECT_EQ(ValuesOf<ir::Int8VecConstant>(mapped, conv->weights), (std::vector<int8_t>{1, 1}));
    EXPECT_EQ(ValuesOf<ir::Int32VecConstant>(mapped, conv->input_zero_point), (std::vector<int32_t>{0}));
    // One bias per channel, hence two equal entries; the scales of 1 below keep the values
    // unscaled.
    EXPECT_EQ(ValuesOf<ir::Int32VecConstant>(mapped, act->bias), (std::vector<int32_t>{-c.clip_min, -c.clip_min}));
    EXPECT_EQ(ValuesOf<ir::Int32VecConstant>(mapped, act->output_zero_point), (std::vector<int32_t>{c.clip_min}));
    EXPECT_EQ(ValuesOf<ir::FloatVecConstant>(mapped, act->input_scale), (std::vector<float>{1.0f, 1.0f}));
    EXPECT_EQ(ValuesOf<ir::FloatVecConstant>(mapped, act->output_scale), (std::vector<float>{1.0f}));
    EXPECT_EQ(act->clip_min, c.clip_min);
    EXPECT_EQ(act->clip_max, c.clip_max);
    EXPECT_EQ(act->act_type, 2);
    // The added constants and the convolution must stand before the nodes that read them.
    testing::ExpectTopological(mapped);
  }
}

// An Int32 clip is left in place, with the whole operator list unchanged.
TEST(MapClipToActRegular, OnlyClipsOfBytesAreMapped) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 2, 3, 3}, DataType::Int32));
  const Tensor y = T("y", {1, 2, 3, 3}, DataType::Int32);
  g.operators.emplace_back(ir::Clip{0.0f, 6.0f, x, y});
  testing::AddOutputs(g, {y});
  const auto mod = testing::ModuleOf(g.operators);
  EXPECT_EQ(testing::OnlyGraph(PassMapClipToActRegular(mod, ArchOf("VYNK101S0001"))).operators,
            testing::OnlyGraph(mod).operators);
}

TEST(MapClipToActRegular, TheOlvet1LayerTakesItsOwnClipCode) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 2, 3, 3}, DataType::UInt8));
  const Tensor y = T("y", {1, 2, 3, 3}, DataType::UInt8);
  g.operators.emplace_back(ir::Clip{3.0f, 255.0f, x, y});
  testing::AddOutputs(g, {y});
  const InternalGraph mapped =
      testing::OnlyGraph(PassMapClipToActRegular(testing::ModuleOf(g.operators), ArchOf("VYNT202L0002")));
  const auto* act = Find<ir::ActRegular>(mapped, "y");
  ASSERT_NE(act, nullptr);
  // The other architecture's layer uses code 0 for the clip, where the tests above expect 2.
  EXPECT_EQ(act->act_type, 0);
}

}  // namespace
}  // namespace ruvo::compile

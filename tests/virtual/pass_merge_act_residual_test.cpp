/*
 * Exercises passMergeResidualActivation, which folds an ActRegular and the QuantizedAdd that reads
 * it into one ActResidual. Each test starts from Constants, appends blocks with AddConvAct and
 * AddAdd, adds the outputs last and runs the pass on a module made from the operators. Merged
 * nodes are then looked up by output id. The cases cover both operand orders, a trailing Clip, a
 * chain of blocks, and adds that must be left alone.
 */
#include "virtual/pass_merge_act_residual.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::ExpectTopological;
using testing::Find;
using testing::T;

// The blocks keep this shape throughout, so one block's output can feed the next and both operands
// of an add match.
const std::vector<int32_t> kDims = {1, 4, 2, 2};

// Constants every block reads: conv and act quantisation, weights, bias, add scales.
InternalGraph Constants() {
  InternalGraph g;
  g.operators.emplace_back(ir::Int8VecConstant{std::vector<int8_t>(16, 1), T("w", {4, 4, 1, 1})});
  g.operators.emplace_back(ir::Int32VecConstant{{0, 0, 0, 0}, T("b", {4}, DataType::Int32)});
  // The act and the add read constants with different ids, which lets a test tell from which of
  // the two operators a merged field was taken.
  for (const char* id : {"is", "ws", "os", "l_s", "r_s", "o_s"}) g.operators.push_back(testing::Scale(id, 0.5f));
  for (const char* id : {"iz", "wz", "oz", "l_z", "r_z", "o_z"}) g.operators.push_back(testing::ZeroPoint(id, 1));
  // No operator reads this constant, so its absence afterwards shows that the pass also clears out
  // unread constants.
  g.operators.push_back(testing::Scale("unused", 1.0f));
  return g;
}

// conv(input) -> ActRegular named id; returns the act output.
Tensor AddConvAct(InternalGraph& g, const Tensor& input, const std::string& id) {
  const Tensor c = T(id + "_conv", kDims, DataType::Int32);
  g.operators.emplace_back(testing::Conv(input, T("w", {4, 4, 1, 1}), 1, 4, c));
  ir::ActRegular act;
  act.input = c;
  act.bias = T("b", {4}, DataType::Int32);
  act.input_scale = testing::ScaleT("is");
  act.input_zero_point = testing::ZeroPointT("iz");
  act.output_scale = testing::ScaleT("os");
  act.output_zero_point = testing::ZeroPointT("oz");
  act.output = T(id, kDims);
  act.clip_min = -100;
  act.clip_max = 100;
  // The slope and the act type are nonzero so that finding them on the merged node shows they were
  // copied from this act and are not defaults.
  act.negative_slope = 0.25;
  act.act_type = 7;
  act.scale_factor = 1.0 / 6.0;
  g.operators.emplace_back(act);
  return act.output;
}

Tensor AddAdd(InternalGraph& g, const Tensor& lhs, const Tensor& rhs, const std::string& id) {
  // The l_ constants belong to the left operand and the r_ constants to the right one, whichever
  // tensors are passed.
  ir::QuantizedAdd add{lhs, rhs, testing::ScaleT("l_s"), testing::ZeroPointT("l_z"), testing::ScaleT("r_s"),
                       testing::ZeroPointT("r_z"), testing::ScaleT("o_s"), testing::ZeroPointT("o_z"), T(id, kDims)};
  g.operators.emplace_back(add);
  return add.output;
}


TEST(PassMergeResidualActivation, ActSideAndResidualSide) {
  for (const bool act_first : {true, false}) {
    SCOPED_TRACE(act_first);
    InternalGraph g = Constants();
    const Tensor x = testing::AddVar(g, T("x", kDims));
    const Tensor a = AddConvAct(g, x, "a");
    // Swapping the operands must not change which one becomes input0: the act side does in both
    // runs.
    const Tensor sum = act_first ? AddAdd(g, a, x, "sum") : AddAdd(g, x, a, "sum");
    testing::AddOutputs(g, {sum});
    const InternalGraph merged = testing::OnlyGraph(passMergeResidualActivation(testing::ModuleOf(g.operators)));
    const auto* r = Find<ir::ActResidual>(merged, "sum");
    ASSERT_NE(r, nullptr);
    // The act is absorbed, so the merged node reads the Int32 convolution output directly instead
    // of the act's output.
    EXPECT_EQ(r->input0.id, "a_conv");
    EXPECT_EQ(r->input1, x);
    EXPECT_EQ(r->bias0.id, "b");
    EXPECT_EQ(r->input0_scale.id, "is");
    // The residual keeps the scale of the side it stood on: with the act on the left, x is the
    // right operand and brings r_s.
    EXPECT_EQ(r->input1_scale.id, act_first ? "r_s" : "l_s");
    EXPECT_EQ(r->input1_zero_point.id, act_first ? "r_z" : "l_z");
    EXPECT_EQ(r->output_scale.id, "o_s");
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

TEST(PassMergeResidualActivation, ClipReadingTheAddIsFoldedIn) {
  InternalGraph g = Constants();
  const Tensor x = testing::AddVar(g, T("x", kDims));
  const Tensor sum = AddAdd(g, AddConvAct(g, x, "a"), x, "sum");
  g.operators.emplace_back(ir::Clip{0.0f, 6.0f, sum, T("clip", kDims)});
  testing::AddOutputs(g, {T("clip", kDims)});
  const InternalGraph merged = testing::OnlyGraph(passMergeResidualActivation(testing::ModuleOf(g.operators)));
  // The merged node takes over the Clip's output id, so readers of "clip" still find their input;
  // looking up "sum" would miss it.
  const auto* r = Find<ir::ActResidual>(merged, "clip");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->output, T("clip", kDims));
  EXPECT_EQ(r->clip_min, 0);
  EXPECT_EQ(r->clip_max, 6);
  // This flag is what separates the folded Clip from the plain merge, where it is false.
  EXPECT_TRUE(r->add_before_act);
  EXPECT_EQ(testing::CountOf<ir::Clip>(merged), 0);
  EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), 0);
}

TEST(PassMergeResidualActivation, ChainedBlocksAllMerge) {
  InternalGraph g = Constants();
  Tensor previous = testing::AddVar(g, T("x", kDims));
  for (const char* block : {"s1", "s2", "s3"}) {
    // The previous output is read twice, by the convolution and as the residual. Merging a block
    // must therefore keep the id of its add, or the next block loses both inputs.
    previous = AddAdd(g, AddConvAct(g, previous, std::string(block) + "_act"), previous, block);
  }
  testing::AddOutputs(g, {previous});
  const InternalGraph merged = testing::OnlyGraph(passMergeResidualActivation(testing::ModuleOf(g.operators)));
  EXPECT_EQ(testing::CountOf<ir::ActResidual>(merged), 3);
  EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), 0);
  EXPECT_EQ(Find<ir::ActResidual>(merged, "s3")->input1.id, "s2");
  ExpectTopological(merged);
  // ModuleOf is given the operators only, so there were no quantisation parameters to carry over.
  EXPECT_TRUE(merged.qparams.empty());
}

TEST(PassMergeResidualActivation, AddsWithoutAnActSideStay) {
  InternalGraph g = Constants();
  const Tensor x = testing::AddVar(g, T("x", kDims));
  const Tensor y = testing::AddVar(g, T("y", kDims));
  const Tensor cat = T("cat", kDims);
  // With a single input the concatenation keeps the shape, giving the second add an operand that
  // is produced by an operator but not by an ActRegular. The first add reads two model inputs.
  g.operators.emplace_back(ir::Concatenate{{x}, 1, cat});
  const Tensor s1 = AddAdd(g, x, y, "s1");
  const Tensor s2 = AddAdd(g, cat, y, "s2");
  testing::AddOutputs(g, {s1, s2});
  const InternalGraph merged = testing::OnlyGraph(passMergeResidualActivation(testing::ModuleOf(g.operators)));
  EXPECT_EQ(testing::CountOf<ir::QuantizedAdd>(merged), 2);
  ExpectTopological(merged);
}

}  // namespace
}  // namespace ruvo::compile

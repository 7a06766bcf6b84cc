/*
 * Checks the bias correction that lets the input zero point be accounted for ahead of time: each
 * channel's bias is lowered by the zero point times the sum of that channel's weights. UpdateBias
 * is tested first on bare constants, then PassUpdateBias on graphs in which a BiasAdd follows a
 * convolution. The graph tests also pin where the corrected constant stands and when the pass
 * refuses.
 */
#include "virtual/passes/pass_update_bias.h"

#include <gtest/gtest.h>

#include "support/test_graphs.h"

namespace ruvo::compile {
namespace {

using ir::DataType;
using ir::InternalGraph;
using ir::Tensor;
using testing::T;

ir::Int8VecConstant Weights(std::vector<int8_t> values, std::vector<int32_t> dims) {
  return ir::Int8VecConstant{std::move(values), T("w", std::move(dims))};
}
ir::Int32VecConstant Int32Constant(std::vector<int32_t> values, const std::string& id = "b") {
  // The count is read before the values are moved away; the braces below evaluate left to right,
  // so asking for it there would come too late.
  const auto n = static_cast<int32_t>(values.size());
  return ir::Int32VecConstant{std::move(values), T(id, {n}, DataType::Int32)};
}

TEST(UpdateBias, SubtractsZeroPointTimesChannelSums) {
  struct Case {
    const char* name;
    ir::Int8VecConstant weights;
    std::vector<int32_t> bias;
    int32_t zero_point;
    std::vector<int32_t> want;
  };
  // In the first row the weights sum to 1 - 2 + 4 = 3, so the bias is 10 - 3 * 3 = 1. In the
  // depthwise row the sums are 4 and 0 with zero point -2, giving 0 + 8 = 8 and an unchanged 5.
  // Bias entries beyond the channel count are not touched.
  const Case kCases[] = {
      {"one channel", Weights({1, -2, 4}, {1, 3, 1, 1}), {10}, 3, {1}},
      {"zero point 0", Weights({1, -2, 4}, {1, 3, 1, 1}), {10}, 0, {10}},
      {"depthwise 2x2 kernels", Weights({1, 1, 1, 1, -1, -1, 2, 0}, {2, 1, 2, 2}), {0, 5}, -2, {8, 5}},
      {"longer bias keeps its tail", Weights({2, 2}, {2, 1, 1, 1}), {0, 0, 7}, 1, {-2, -2, 7}},
      // Channel 1: 2147483647 + 1 * 5 wraps around to the negative end.
      {"wrapping", Weights({127, 1}, {2, 1, 1, 1}), {-2147483647 - 1, 2147483647}, -5,
       {-2147483648 + 635, -2147483644}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto updated = UpdateBias(c.weights, Int32Constant(c.bias), Int32Constant({c.zero_point}, "z"));
    EXPECT_EQ(updated.data, c.want);
    // Only the data changes; id, shape and type of the bias tensor stay, so its readers remain
    // valid.
    EXPECT_EQ(updated.output, Int32Constant(c.bias).output);
  }
  // Zero output channels are an invalid argument. The other three run out of values: 2 weights
  // where the dims ask for 6, no bias for the one channel, and no zero point.
  EXPECT_THROW(UpdateBias(Weights({}, {0, 3, 1, 1}), Int32Constant({1}), Int32Constant({0}, "z")), std::invalid_argument);
  EXPECT_THROW(UpdateBias(Weights({1, 2}, {2, 3, 1, 1}), Int32Constant({1, 1}), Int32Constant({0}, "z")), std::out_of_range);
  EXPECT_THROW(UpdateBias(Weights({1, 2, 3}, {1, 3, 1, 1}), Int32Constant({}), Int32Constant({0}, "z")), std::out_of_range);
  EXPECT_THROW(UpdateBias(Weights({1, 2, 3}, {1, 3, 1, 1}), Int32Constant({1}), Int32Constant({}, "z")), std::out_of_range);
}

// x -> conv(w, zero point 3) -> BiasAdd(b) ; optionally a second BiasAdd on b.
InternalGraph BiasGraph(bool shared_bias) {
  InternalGraph g;
  const Tensor x = testing::AddVar(g, T("x", {1, 3, 1, 1}));
  g.operators.emplace_back(Weights({1, -2, 4}, {1, 3, 1, 1}));
  g.operators.push_back(testing::Scale("is", 1.0f));
  g.operators.push_back(testing::Scale("ws", 1.0f));
  g.operators.emplace_back(ir::Int32VecConstant{{3}, testing::Scalar("iz", DataType::Int32)});
  g.operators.push_back(testing::ZeroPoint("wz", 0));
  const Tensor c = T("c", {1, 1, 1, 1}, DataType::Int32);
  g.operators.emplace_back(testing::Conv(x, T("w", {1, 3, 1, 1}), 1, 1, c));
  g.operators.emplace_back(Int32Constant({10}));
  g.operators.emplace_back(ir::BiasAdd{c, T("b", {1}, DataType::Int32), T("ba", {1, 1, 1, 1}, DataType::Int32)});
  std::vector<Tensor> outputs{T("ba", {1, 1, 1, 1}, DataType::Int32)};
  // The second BiasAdd reads x rather than the convolution, so it needs the uncorrected value of
  // b.
  if (shared_bias) {
    g.operators.emplace_back(ir::BiasAdd{x, T("b", {1}, DataType::Int32), T("ba2", {1, 3, 1, 1}, DataType::Int32)});
    outputs.push_back(T("ba2", {1, 3, 1, 1}, DataType::Int32));
  }
  testing::AddOutputs(g, outputs);
  return g;
}

TEST(PassUpdateBias, CorrectsTheBiasInPlace) {
  const InternalGraph g = testing::OnlyGraph(PassUpdateBias(testing::ModuleOf(BiasGraph(false).operators)));
  // The same numbers as in the one-channel row above: 10 - 3 * 3 = 1.
  EXPECT_EQ(testing::Find<ir::Int32VecConstant>(g, "b")->data, std::vector<int32_t>{1});
  // The convolution keeps its input zero point operand; the pass changes the bias only.
  EXPECT_EQ(testing::Find<ir::QuantizedConv2d>(g, "c")->input_zero_point.id, "iz");
  // The constant b was added after the convolution and now stands ahead of it, while the other
  // nodes keep their order.
  EXPECT_EQ(testing::NodeIds(g), (testing::Ids{"x", "w", "is", "ws", "iz", "wz", "b", "c", "ba", "GraphOutputs"}));
  // A bias that another node reads too cannot be corrected for one of them.
  EXPECT_THROW(PassUpdateBias(testing::ModuleOf(BiasGraph(true).operators)), std::invalid_argument);
}

// The match claims the convolution, so the second BiasAdd of the same
// convolution is corrected where its bias stands.
TEST(PassUpdateBias, CorrectsEveryBiasAddOfOneConvolution) {
  InternalGraph g = BiasGraph(false);
  const Tensor c = T("c", {1, 1, 1, 1}, DataType::Int32);
  // Both inserts go in front of the output node, which has to stay last. The position is taken
  // anew each time because an insert invalidates earlier iterators.
  g.operators.insert(g.operators.end() - 1, ir::InternalOperator{Int32Constant({20}, "b2")});
  g.operators.insert(g.operators.end() - 1,
                     ir::InternalOperator{ir::BiasAdd{c, T("b2", {1}, DataType::Int32), T("ba2", {1, 1, 1, 1}, DataType::Int32)}});
  g.operators.back() = ir::InternalOperator{ir::OutputNode{{T("ba", {1, 1, 1, 1}, DataType::Int32), T("ba2", {1, 1, 1, 1}, DataType::Int32)}}};
  const InternalGraph updated = testing::OnlyGraph(PassUpdateBias(testing::ModuleOf(g.operators)));
  EXPECT_EQ(testing::Find<ir::Int32VecConstant>(updated, "b")->data, std::vector<int32_t>{1});
  // The same correction of 9 applies to the second bias: 20 - 9 = 11.
  EXPECT_EQ(testing::Find<ir::Int32VecConstant>(updated, "b2")->data, std::vector<int32_t>{11});
  // Unlike b, which moves ahead of the convolution, b2 keeps its place between the two BiasAdd
  // nodes.
  EXPECT_EQ(testing::NodeIds(updated),
            (testing::Ids{"x", "w", "is", "ws", "iz", "wz", "b", "c", "ba", "b2", "ba2", "GraphOutputs"}));
}

}  // namespace
}  // namespace ruvo::compile
